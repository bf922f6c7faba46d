// Our XML-RPC and JSON texts against Python's xmlrpc.client and json modules.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

#include "tests/support/TestSupport.h"
#include "tests/support/XmlRpcSupport.h"

using namespace wic2::xmlrpc;
using kvtest::FromXml;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

// Runs a Python script with the folder as its argument; its standard output.
std::string RunPython(const kvtest::TempDir& dir, const std::string& script) {
    // The script goes into the same folder that it gets as its argument, so no test may name one
    // of its own files peer.py.
    WriteFile(dir.file("peer.py"), script);
    std::string out;
    int rc = kvtest::RunCommand(kvtest::ShellQuote(kvtest::Python()) + " " +
                                    kvtest::ShellQuote(dir.file("peer.py")) + " " +
                                    kvtest::ShellQuote(dir.path()),
                                &out);
    // A failed script is reported here with its output, but the test goes on. Its later
    // comparisons then fail too, and this first message tells why.
    EXPECT_EQ(rc, 0) << out;
    return out;
}

// Python side: what it parsed, as JSON with base64 and dateTime marked.
const char* const kDescribe = R"(
import json, sys, xmlrpc.client
def plain(v):
    if isinstance(v, xmlrpc.client.Binary): return {'base64': v.data.hex()}
    if isinstance(v, xmlrpc.client.DateTime): return {'dateTime': v.value}
    if isinstance(v, (list, tuple)): return [plain(x) for x in v]
    if isinstance(v, dict): return {k: plain(x) for k, x in v.items()}
    return v
)";

// Makes the value by way of our own XML reader. The text is pasted in unescaped, so it must hold
// no markup.
xmlValue DateTime(const std::string& text) {
    return FromXml("<value><dateTime.iso8601>" + text + "</dateTime.iso8601></value>");
}

// Gives the bytes 0 to 255 in order, the whole run repeated. The counter is an int because an
// unsigned char would wrap from 255 to 0 and never end the loop.
std::string AllBytes(int times) {
    std::string bytes;
    for (int t = 0; t < times; ++t)
        for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

}  // namespace

TEST(XmlRpcInterop, PythonParsesOurRequests) {
    kvtest::TempDir dir;
    xmlStruct member;
    member.add("name", xmlValue("x & y"));
    // The empty array here and the empty struct below check that containers without children still
    // reach Python as [] and {}.
    member.add("list", xmlValue(xmlArray{xmlValue(1), xmlValue(xmlArray())}));
    member.add("empty", xmlValue(xmlStruct()));
    xmlArray nested{xmlValue(member), xmlValue(xmlArray{xmlValue(2.5), xmlValue(false)})};
    xmlValue when = DateTime("20240102T03:04:05");
    std::string bytes = AllBytes(1);

    xmlRequest r("", wireXml);
    // The nine letters after the colon take the nine arguments in order. The arguments are
    // variadic, so nothing converts them: i and b need an int, d a double, s a C string, and X, A
    // and S the address of a value, an array and a struct.
    ASSERT_TRUE(r.createRequest("kolvan.test.all", "S:iidbssXAS", 42, -7, 1.5, 1,
                                "a<b&\r\n\t\"'>\xc3\xa9", "", &when, &nested, &member));
    // base64 from bytes that are no C string
    xmlArray withBytes = r.get_params();
    // The bytes begin with a zero, so a C string would end at once. Pointer and length together
    // keep all 256 and make the value base64 instead of string.
    withBytes.push_back(xmlValue(bytes.data(), bytes.size()));
    xmlArray params = withBytes;
    // All ten values travel as one array argument. Python therefore sees a single parameter that
    // is a list, which is why the expected text opens with two brackets.
    ASSERT_TRUE(r.createRequest("kolvan.test.all", "S:A", &params));
    WriteFile(dir.file("all.xml"), r);
    ASSERT_TRUE(r.createRequest("kolvan.test.none", "S:"));
    WriteFile(dir.file("none.xml"), r);

    // The shared prologue brings the imports and plain(), which must be defined before this loop
    // uses them. Each request prints one line, in the order of the names.
    std::string out = RunPython(dir, std::string(kDescribe) + R"(
for name in ('all', 'none'):
    with open(sys.argv[1] + '/' + name + '.xml', 'rb') as f:
        params, method = xmlrpc.client.loads(f.read())
    print(method, json.dumps(plain(params)))
)");
    std::string member_json =
        "{\"name\": \"x & y\", \"list\": [1, []], \"empty\": {}}";
    std::string hex;
    // Builds the same lower-case hex as Python's hex(). The byte must be unsigned: a negative char
    // shifted right would index outside the digits. For example 0xe9 gives 'e' and '9'.
    for (unsigned char c : bytes) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    // The carriage return survives only as a character reference, since XML parsers turn a bare CR
    // LF into one newline. The two UTF-8 bytes of the accented letter come back as one character,
    // which json.dumps writes as an escape.
    EXPECT_EQ(out,
              "kolvan.test.all [[42, -7, 1.5, true, \"a<b&\\r\\n\\t\\\"'>\\u00e9\", \"\", "
              "{\"dateTime\": \"20240102T03:04:05\"}, [" + member_json + ", [2.5, false]], " +
              member_json + ", {\"base64\": \"" + hex + "\"}]]\n"
              "kolvan.test.none []\n");
}

TEST(XmlRpcInterop, WeReadPythonResponses) {
    kvtest::TempDir dir;
    // The script prints nothing, so the result is dropped; its exit code is still checked. The
    // keys of its table must match the names in the C++ cases below, as both name the files.
    RunPython(dir, R"(
import sys, xmlrpc.client as x
cases = {
  'int': -42,
  'double': 1e-07,
  'bool': True,
  'string': 'a<b&>"\'\xe9\n',
  'empty': '',
  'binary': x.Binary(bytes(range(256)) * 3),
  'date': x.DateTime('20240102T03:04:05'),
  'list': [1, [2, 'x'], {'k': []}, {}],
  'dict': {'a': 1, 'b': {'c': 'd'}},
}
for name, value in cases.items():
    with open(sys.argv[1] + '/' + name + '.xml', 'w', encoding='utf-8') as f:
        f.write(x.dumps((value,), methodresponse=True))
with open(sys.argv[1] + '/fault.xml', 'w') as f:
    f.write(x.dumps(x.Fault(4, 'no <such> session')))
with open(sys.argv[1] + '/request.xml', 'w') as f:
    f.write(x.dumps((1, 'two', [3]), 'kolvan.ombrane.read'))
)");
    xmlStruct k;
    k.add("k", xmlValue(xmlArray()));
    xmlStruct c;
    c.add("c", xmlValue("d"));
    xmlStruct dict;
    dict.add("a", xmlValue(1));
    dict.add("b", xmlValue(c));
    // These 768 bytes become 1024 base64 characters, which Python breaks into lines. The reader
    // has to skip the newlines between them.
    std::string bytes = AllBytes(3);
    struct Case {
        const char* name;
        xmlValue expected;
    } cases[] = {
        {"int", xmlValue(-42)},
        {"double", xmlValue(1e-07)},
        {"bool", xmlValue(true)},
        {"string", xmlValue("a<b&>\"'\xc3\xa9\n")},
        {"empty", xmlValue("")},
        {"binary", xmlValue(bytes.data(), bytes.size())},
        {"date", DateTime("20240102T03:04:05")},
        {"list", xmlValue(xmlArray{xmlValue(1), xmlValue(xmlArray{xmlValue(2), xmlValue("x")}),
                                   xmlValue(k), xmlValue(xmlStruct())})},
        {"dict", xmlValue(dict)},
    };
    for (const auto& cs : cases) {
        xmlResponse r{ReadFile(dir.file(std::string(cs.name) + ".xml"))};
        EXPECT_FALSE(r.is_fault()) << cs.name;
        // Equality needs the same type as well as the same content, so the empty string must not
        // come back as none, nor the bool as an int.
        EXPECT_EQ(r.get_value(), cs.expected) << cs.name;
    }

    xmlResponse fault{ReadFile(dir.file("fault.xml"))};
    EXPECT_TRUE(fault.is_fault());
    // Python sends a fault as a struct. The conversion throws if the value is anything else, and
    // the size check rules out extra members.
    const xmlStruct& f = fault.get_value();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f.get("faultCode"), xmlValue(4));
    EXPECT_EQ(f.get("faultString"), xmlValue("no <such> session"));

    xmlRequest req("", wireXml);
    std::istringstream in(ReadFile(dir.file("request.xml")));
    req.fromXml(in);
    EXPECT_EQ(req.get_method_name(), "kolvan.ombrane.read");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(req.get_params(), (xmlArray{xmlValue(1), xmlValue("two"), xmlValue(xmlArray{xmlValue(3)})}));
}

TEST(JsonInterop, PythonReadsOurJson) {
    kvtest::TempDir dir;
    xmlStruct odd;
    // JSON allows no raw control characters inside a string, so 0x01, 0x1f, the tab and the
    // newline in the name must all be written as escapes.
    odd.add("quote\"back\\slash\n", xmlValue("ctl\x01\x1f tab\t \xe2\x82\xac"));
    // The value 1e20 must be written so that Python reads a float; as plain digits it would be
    // printed back as a long integer.
    odd.add("nums", xmlValue(xmlArray{xmlValue(-1), xmlValue(2.5), xmlValue(1e20), xmlValue(true)}));
    xmlRequest r("", wireJson);
    // JSON has no binary type, so the B argument arrives as its base64 text: "raw" becomes "cmF3".
    ASSERT_TRUE(r.createRequest("m", "S:sSB", "a/b", &odd, "raw"));
    WriteFile(dir.file("request.json"), r);

    xmlResponse resp;
    resp.set_encoding(wireJson);
    resp.createFault(7, "bad");
    WriteFile(dir.file("response.json"), resp);
    // A response given neither a result nor a fault still writes all three members, each null.
    xmlResponse unset;
    unset.set_encoding(wireJson);
    WriteFile(dir.file("unset.json"), unset);

    // Values with none inside, one text per file.
    xmlStruct noneMember;
    noneMember.add("n", xmlValue());
    noneMember.add("a", xmlValue(xmlArray{xmlValue(), xmlValue(xmlArray{xmlValue()})}));
    const xmlValue values[] = {
        xmlValue(xmlArray{xmlValue(1), xmlValue(), xmlValue(2)}),
        xmlValue(xmlArray{xmlValue()}),
        xmlValue(noneMember),
    };
    // The files are value0, value1 and value2. The Python loop lists these names by hand, so a
    // further value needs a further name there.
    for (size_t i = 0; i < std::size(values); ++i)
        WriteFile(dir.file("value" + std::to_string(i) + ".json"), kvtest::ToJson(values[i]));

    std::string out = RunPython(dir, R"(
import json, sys
for name in ('request', 'response', 'unset', 'value0', 'value1', 'value2'):
    with open(sys.argv[1] + '/' + name + '.json', encoding='utf-8') as f:
        print(json.dumps(json.load(f)))
)");
    // Python keeps members in the order it read them, so this also checks our order of writing.
    EXPECT_EQ(out,
              "{\"method\": \"m\", \"params\": [\"a/b\", {\"quote\\\"back\\\\slash\\n\": "
              "\"ctl\\u0001\\u001f tab\\t \\u20ac\", \"nums\": [-1, 2.5, 1e+20, true]}, \"cmF3\"], "
              "\"id\": null}\n"
              "{\"result\": null, \"error\": {\"faultCode\": 7, \"faultString\": \"bad\"}, \"id\": null}\n"
              "{\"result\": null, \"error\": null, \"id\": null}\n"
              "[1, null, 2]\n"
              "[null]\n"
              "{\"n\": null, \"a\": [null, [null]]}\n");
}

TEST(JsonInterop, WeReadPythonJson) {
    kvtest::TempDir dir;
    // By default json.dumps writes non-ASCII characters as escapes, with U+1F600 as two surrogates
    // that our reader must join into four UTF-8 bytes. The three indents vary the white space, and
    // only the request files end in a newline.
    RunPython(dir, R"(
import json, sys
request = {'method': 'kolvan.x', 'params': ['\xe9\u20ac\U0001F600', 'q"b\\\n\x01', -3, 0.5, 1e-7,
           True, False, None, [], {}, [1, [2]], {'k': {'n': [None]}}], 'id': 12}
response = {'result': {'a': [1, 2.0]}, 'error': None, 'id': 'x'}
for indent in (None, 2, '\t'):
    tag = 'tab' if indent == '\t' else str(indent)
    with open(sys.argv[1] + '/request-' + tag + '.json', 'w') as f:
        f.write(json.dumps(request, indent=indent) + '\n')
    with open(sys.argv[1] + '/response-' + tag + '.json', 'w') as f:
        f.write(json.dumps(response, indent=indent))
)");
    for (const char* tag : {"None", "2", "tab"}) {
        SCOPED_TRACE(tag);
        xmlRequest r("", wireXml);
        std::istringstream in(ReadFile(dir.file(std::string("request-") + tag + ".json")));
        r.fromJSON(in);
        EXPECT_EQ(r.get_method_name(), "kolvan.x");
        EXPECT_EQ(r.get_id(), xmlValue(12));
        const xmlArray& p = r.get_params();
        // Stops here on a wrong count, as the indexing below relies on twelve elements.
        ASSERT_EQ(p.size(), 12u);
        EXPECT_EQ(p[0], xmlValue("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
        EXPECT_EQ(p[1], xmlValue("q\"b\\\n\x01"));
        EXPECT_EQ(p[2], xmlValue(-3));
        EXPECT_EQ(p[3], xmlValue(0.5));
        EXPECT_EQ(p[4], xmlValue(1e-7));
        EXPECT_EQ(p[5], xmlValue(true));
        EXPECT_EQ(p[6], xmlValue(false));
        // Null equals nothing, not even another null, so only the type can be checked.
        EXPECT_EQ(p[7].get_type(), xmlTypeNull);
        EXPECT_EQ(p[8], xmlValue(xmlArray()));
        EXPECT_EQ(p[9], xmlValue(xmlStruct()));
        EXPECT_EQ(p[10], xmlValue(xmlArray{xmlValue(1), xmlValue(xmlArray{xmlValue(2)})}));
        // Walks down {'k': {'n': [None]}} one level at a time, because a comparison of the whole
        // would fail on the null at its end.
        const xmlStruct& outer = p[11];
        ASSERT_EQ(outer.size(), 1u);
        const xmlStruct& inner = outer[0].value;
        ASSERT_EQ(inner.size(), 1u);
        EXPECT_EQ(inner[0].name, "n");
        const xmlArray& nulls = inner[0].value;
        ASSERT_EQ(nulls.size(), 1u);
        EXPECT_EQ(nulls[0].get_type(), xmlTypeNull);

        // No encoding is given: the constructor tells JSON from XML by the text itself.
        xmlResponse resp{ReadFile(dir.file(std::string("response-") + tag + ".json"))};
        EXPECT_FALSE(resp.is_fault());
        EXPECT_EQ(resp.get_id(), xmlValue("x"));
        xmlStruct a;
        // Python writes 2.0 with its point, so it must be read as a double; the int 2 would not be
        // equal.
        a.add("a", xmlValue(xmlArray{xmlValue(1), xmlValue(2.0)}));
        EXPECT_EQ(resp.get_value(), xmlValue(a));
    }
}
