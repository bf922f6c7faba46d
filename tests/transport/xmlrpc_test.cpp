/*
 * Checks the exact text that XML-RPC values, requests and responses are written as, what the
 * readers accept or refuse, and how values convert, compare and copy. Helpers move text and values
 * through string streams, so many tests are tables of text and expected value, while others write
 * a value and read it back. Refused input is recognised by the message of the exception. Values of
 * type none or null equal nothing, so for them the tests look at the type. Process-wide settings
 * such as locale and time zone are changed through scoped guards.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <sstream>

#include "tests/support/ProcessGuards.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XmlRpcSupport.h"
#include "transport/XmlRpc.h"

using namespace wic2::xmlrpc;
using kvtest::FromXml;
using kvtest::NullValue;
using kvtest::Thrown;
using kvtest::ToXml;

namespace {

xmlArray Ints(std::initializer_list<int> values) {
    xmlArray a;
    for (int v : values) a.push_back(xmlValue(v));
    return a;
}

// Reads the text as local time, so the result depends on the time zone in force at the call. A
// malformed text throws here.
xmlValue DateTime(const std::string& text) {
    return FromXml("<value><dateTime.iso8601>" + text + "</dateTime.iso8601></value>");
}

std::string RequestXml(const xmlRequest& r) {
    std::ostringstream out;
    r.toXml(out);
    return out.str();
}

// Starts out as JSON on purpose: a request that reports XML afterwards shows that reading has set
// the encoding.
xmlRequest RequestFromXml(const std::string& text) {
    xmlRequest r("", wireJson);
    std::istringstream in(text);
    r.fromXml(in);
    return r;
}

// Calls the XML reader directly and so bypasses the string constructor, which first works out the
// encoding from the text.
xmlResponse ResponseFromXml(const std::string& text) {
    xmlResponse r;
    std::istringstream in(text);
    r.fromXml(in);
    return r;
}

// A numpunct that would write "1.234,5".
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The byte's value is the group size, so 1234567 would come out as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

}  // namespace

// Strings have the markup characters and the carriage return replaced, while quotes, tabs and
// newlines stay as they are. Member names are written raw, so "a&b" keeps its bare ampersand. A
// string is written only up to its first zero byte, which is why five bytes give "ab"; base64
// keeps them all.
TEST(XmlRpcWriter, ValueLayout) {
    xmlStruct members;
    members.add("a&b", xmlValue(1));
    members.add(std::string("s"), xmlValue("x"));
    // An inner container starts its own layout afresh: only its opening line is indented by the
    // outer one. The expected text therefore does not step further right with depth.
    xmlArray nested;
    nested.push_back(xmlValue(Ints({7})));
    nested.push_back(xmlValue(true));

    // Doubles follow the stream's default of six significant digits, so 1234567.0 is rounded to
    // 1.23457e+06 and 3.0 loses its point. The tag alone then tells it from an int. None and null
    // both give an empty value element.
    struct Case {
        xmlValue value;
        const char* xml;
    } cases[] = {
        {xmlValue(-42), "<value><int>-42</int></value>\n"},
        {xmlValue(1.5), "<value><double>1.5</double></value>\n"},
        {xmlValue(3.0), "<value><double>3</double></value>\n"},
        {xmlValue(0.1), "<value><double>0.1</double></value>\n"},
        {xmlValue(1234567.0), "<value><double>1.23457e+06</double></value>\n"},
        {xmlValue(true), "<value><boolean>1</boolean></value>\n"},
        {xmlValue(false), "<value><boolean>0</boolean></value>\n"},
        {xmlValue(""), "<value><string></string></value>\n"},
        {xmlValue("a<b&\r\n\t\"'>\xc3\xa9"),
         "<value><string>a&lt;b&amp;&#xD;\n\t\"'&gt;\xc3\xa9</string></value>\n"},
        {xmlValue(std::string("ab\0cd", 5)), "<value><string>ab</string></value>\n"},
        {xmlValue("", 0), "<value><base64></base64></value>\n"},
        {xmlValue("a", 1), "<value><base64>YQ==</base64></value>\n"},
        {xmlValue("ab", 2), "<value><base64>YWI=</base64></value>\n"},
        {xmlValue("abc", 3), "<value><base64>YWJj</base64></value>\n"},
        {xmlValue("a\0\xff\n", 4), "<value><base64>YQD/Cg==</base64></value>\n"},
        {DateTime("20240102T03:04:05"),
         "<value><dateTime.iso8601>20240102T03:04:05</dateTime.iso8601></value>\n"},
        {xmlValue(xmlArray()), "<value><array>\n  <data>\n  </data>\n</array></value>\n"},
        {xmlValue(nested),
         "<value><array>\n  <data>\n"
         "    <value><array>\n  <data>\n    <value><int>7</int></value>\n  </data>\n</array></value>\n"
         "    <value><boolean>1</boolean></value>\n"
         "  </data>\n</array></value>\n"},
        {xmlValue(members),
         "<value><struct>\n"
         "  <member>\n    <name>a&b</name>\n    <value><int>1</int></value>\n  </member>\n"
         "  <member>\n    <name>s</name>\n    <value><string>x</string></value>\n  </member>\n"
         "</struct></value>\n"},
        {xmlValue(), "<value></value>\n"},
        {NullValue(), "<value></value>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToXml(c.value), c.xml);
}

TEST(XmlRpcWriter, NumbersIgnoreTheStreamLocale) {
    std::ostringstream out;
    // The locale object takes ownership of the facet and deletes it with its last copy, so there
    // is no delete here.
    out.imbue(std::locale(std::locale::classic(), new CommaPunct));
    // With hex in force a plain insertion would print 1234567 as 12d687. The writer must ignore
    // this flag as well as the separators.
    out << std::hex;
    xmlValue(1234.5).toXml(out);
    xmlValue(1234567).toXml(out);
    xmlValue(-98765).toJSON(out);
    EXPECT_EQ(out.str(), "<value><double>1234.5</double></value>\n<value><int>1234567</int></value>\n-98765");

    // The stream's own precision still counts.
    std::ostringstream precise;
    // Ten significant digits give 3.141592654, where the default of six would give 3.14159.
    precise.precision(10);
    xmlValue(3.14159265358979).toXml(precise);
    EXPECT_EQ(precise.str(), "<value><double>3.141592654</double></value>\n");
}

// Numbers under a process locale whose decimal mark is a comma (the stream's
// own locale is covered by NumbersIgnoreTheStreamLocale).
TEST(XmlRpcValue, NumbersUnderAGermanLocale) {
    kvtest::TempDir dir;
    // Compiles the locale into the temporary folder, so the test needs no installed one. The
    // result is not looked at here; the check for the file below decides whether to skip.
    kvtest::RunCommand("localedef -i de_DE -f UTF-8 " + kvtest::ShellQuote(dir.file("de_DE.UTF-8")) +
                       " >/dev/null 2>&1");
    // Must come before the locale is set, because the C library reads LOCPATH when it searches for
    // the locale.
    kvtest::ScopedEnv locpath("LOCPATH", dir.path());
    kvtest::ScopedLocale german(LC_ALL, "de_DE.UTF-8");
    if (!kvtest::FileExists(dir.file("de_DE.UTF-8")) || !german.ok())
        GTEST_SKIP() << "no de_DE locale can be made here";
    char probe[32];
    std::snprintf(probe, sizeof probe, "%g", 1.5);
    // Without this check the test could pass under a locale that still uses a point and so prove
    // nothing.
    ASSERT_STREQ(probe, "1,5");  // the locale is in force
    std::ostringstream out;
    xmlValue(1234.5).toXml(out);
    xmlValue(0.25).toJSON(out);
    // Reading matters as much as writing: strtod under this locale stops at the point and would
    // turn 1.5 into 1.
    xmlValue readXml = FromXml("<value><double>1.5</double></value>");
    xmlValue readJson = kvtest::FromJson("2.75");

    EXPECT_EQ(out.str(), "<value><double>1234.5</double></value>\n0.25");
    EXPECT_EQ(readXml, xmlValue(1.5));
    EXPECT_EQ(readJson, xmlValue(2.75));
}

TEST(XmlRpcWriter, RequestAndResponseLayout) {
    xmlRequest r("http://tc.example/velcrest", wireXml);
    // The address given to the constructor does not appear in the text. The B argument is taken as
    // a C string, and its six bytes "<doc/>" become eight base64 characters without fill.
    EXPECT_TRUE(r.createRequest("kolvan.velcrest.write2", "S:sB", "sess", "<doc/>"));
    EXPECT_EQ(RequestXml(r),
              "<?xml version=\"1.0\"?>\n<methodCall>\n  <methodName>kolvan.velcrest.write2</methodName>\n"
              "  <params>\n"
              "    <param>\n<value><string>sess</string></value>\n    </param>\n"
              "    <param>\n<value><base64>PGRvYy8+</base64></value>\n    </param>\n"
              "  </params>\n</methodCall>\n");
    EXPECT_EQ(std::string(r), RequestXml(r));

    // The same object is used again: the new call replaces both the method name and the old
    // parameters.
    EXPECT_TRUE(r.createRequest("kolvan.queryminversion", "S:"));
    EXPECT_EQ(std::string(r),
              "<?xml version=\"1.0\"?>\n<methodCall>\n  <methodName>kolvan.queryminversion</methodName>\n"
              "  <params>\n  </params>\n</methodCall>\n");

    xmlResponse ok;
    ok.createResponse(xmlValue(5));
    EXPECT_EQ(std::string(ok),
              "<?xml version=\"1.0\"?>\n<methodResponse>\n  <params>\n    <param>\n"
              "<value><int>5</int></value>\n    </param>\n  </params>\n</methodResponse>\n");

    xmlResponse fault;
    // A fault is an ordinary struct value with the code before the text, written under a fault
    // element in place of the parameters.
    fault.createFault(4, "x");
    EXPECT_TRUE(fault.is_fault());
    EXPECT_EQ(std::string(fault),
              "<?xml version=\"1.0\"?>\n<methodResponse>\n  <fault>\n<value><struct>\n"
              "  <member>\n    <name>faultCode</name>\n    <value><int>4</int></value>\n  </member>\n"
              "  <member>\n    <name>faultString</name>\n    <value><string>x</string></value>\n  </member>\n"
              "</struct></value>\n  </fault>\n</methodResponse>\n");

    // A request or response in an unknown encoding.
    xmlRequest odd("", static_cast<_wireEncoding_t>(2));
    // The value 2 is neither of the two encodings. Storing it is accepted, and only the conversion
    // to text throws, with a different message for request and response.
    EXPECT_EQ(Thrown([&] { (void)std::string(odd); }), "Undefined wire encoding");
    ok.set_encoding(static_cast<_wireEncoding_t>(2));
    EXPECT_EQ(Thrown([&] { (void)std::string(ok); }), "Unknown wire encoding");
}

TEST(XmlRpcWriter, FailedStreamWritesNothing) {
    std::ostringstream out;
    out.setstate(std::ios::failbit);
    // The size matters: output of a thousand bytes must not slip past the failed state by going to
    // the stream's buffer directly. The temporary string lives until the end of the statement, so
    // its pointer stays valid.
    xmlValue(std::string(1000, 'x').data(), 1000).toXml(out);
    EXPECT_EQ(out.str(), "");
}

// Numbers are read leniently: blanks before and junk after are ignored, and text without digits
// gives 0. A boolean is true only for 1, so the word "true" reads as false.
TEST(XmlRpcReader, ScalarValues) {
    // References are decoded once, so "&amp;amp;" becomes "&amp;", and those the writer does not
    // use, such as "&quot;" and "&#60;", stay as text. An untyped value loses its leading blanks
    // but keeps the trailing one, and an unknown tag is read as a string.
    struct Case {
        const char* xml;
        xmlValue expected;
    } cases[] = {
        {"<value><int>12</int></value>", xmlValue(12)},
        {"<value><i4>-7</i4></value>", xmlValue(-7)},
        {"<int>  42x</int>", xmlValue(42)},  // without <value>, blanks before, junk after
        {"<value><int>abc</int></value>", xmlValue(0)},
        {"<value><double>-2.5e3</double></value>", xmlValue(-2500.0)},
        {"<value><boolean>1</boolean></value>", xmlValue(true)},
        {"<value><boolean>0</boolean></value>", xmlValue(false)},
        {"<value><boolean>true</boolean></value>", xmlValue(false)},
        {"<value><boolean></boolean></value>", xmlValue(false)},
        {"<value><string></string></value>", xmlValue("")},
        {"<value><string>a&lt;b&amp;&#xD;\n</string></value>", xmlValue("a<b&\r\n")},
        {"<value><string>&quot;&#60;&amp;amp;</string></value>", xmlValue("&quot;&#60;&amp;")},
        {"<value>  abc </value>", xmlValue("abc ")},
        {"<value><foo>bar</foo></value>", xmlValue("bar")},
        {"<value><base64>YQD/Cg==</base64></value>", xmlValue("a\0\xff\n", 4)},
        {"<value><base64></base64></value>", xmlValue("", 0)},
        {"<value><base64>YQ==</base64></value>", xmlValue("a", 1)},
        {"<value><base64>YWI=</base64></value>", xmlValue("ab", 2)},
        {"<value><base64>YWJj</base64></value>", xmlValue("abc", 3)},
        // line-wrapped as most peers write it
        {"<value><base64>\nYWJj\r\nZGVm\n Zw==\n</base64></value>", xmlValue("abcdefg", 7)},
    };
    for (const auto& c : cases) EXPECT_EQ(FromXml(c.xml), c.expected) << c.xml;
}

// Values larger than the reader's slices, plain and wrapped, amid other values.
TEST(XmlRpcReader, LargeBase64) {
    std::string bytes;
    // 300001 is 3 times 100000 plus 1, so the last group holds a single byte. The text is 400004
    // characters long and ends in two fill signs.
    for (unsigned i = 0; i < 300001; ++i) bytes.push_back(static_cast<char>((i * 7919u) >> 3));
    const std::string plain = ToXml(xmlValue(bytes.data(), bytes.size()));
    // The opening tags take 15 characters, and the closing tags with the newline take 18.
    std::string b64 = plain.substr(15, plain.size() - 15 - 18);  // between the tags
    ASSERT_EQ(b64.back(), '=');
    std::string wrapped;
    for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
    std::string spaced;  // white space at every position modulo 5
    // A blank before every fifth character falls at each place within the groups of four in turn,
    // so no group may be assumed to be contiguous.
    for (size_t i = 0; i < b64.size(); ++i) spaced += (i % 5 ? "" : " ") + b64.substr(i, 1);

    for (const std::string* text : {&b64, &wrapped, &spaced}) {
        // The int behind the long value shows that the reader stops right after the closing tag
        // and takes nothing of what follows.
        std::istringstream in("<value><array><data><value><base64>" + *text +
                              "</base64></value><value><int>9</int></value></data></array></value>");
        xmlValue v;
        v.fromXml(in);
        EXPECT_EQ(v, xmlValue(xmlArray{xmlValue(bytes.data(), bytes.size()), xmlValue(9)}));
    }
    // Without a closing tag the text ends with the input.
    EXPECT_EQ(FromXml("<base64>" + wrapped), xmlValue(bytes.data(), bytes.size()));

    std::string bad = b64;
    // Position 200000 is a multiple of four, so the bad character opens a group in the middle of
    // the text, far from both ends.
    bad[200000] = '*';
    EXPECT_EQ(kvtest::Thrown([&] { FromXml("<base64>" + bad + "</base64>"); }), "Invalid base64");
    bad = b64;
    bad[200000] = '=';
    EXPECT_EQ(kvtest::Thrown([&] { FromXml("<base64>" + bad + "</base64>"); }), "Invalid base64");
    // One more fill sign makes 400005 characters, and dropping the first character leaves 400003.
    // Neither divides into groups of four, so both are refused.
    EXPECT_EQ(kvtest::Thrown([&] { FromXml("<base64>" + b64 + "=</base64>"); }), "Invalid base64");
    EXPECT_EQ(kvtest::Thrown([&] { FromXml("<base64>" + b64.substr(1) + "</base64>"); }),
              "Invalid base64");
}

TEST(XmlRpcReader, DateTimeIsLocalTime) {
    // CTest runs us in Europe/Zurich: 03:04:05 there is 02:04:05 UTC in winter.
    xmlValue t = DateTime("20240102T03:04:05");
    ASSERT_EQ(t.get_type(), xmlTypeDateTime);
    EXPECT_EQ(t, DateTime("20240102T03:04:05"));
    EXPECT_FALSE(t == DateTime("20240102T03:04:06"));
    {
        // The value holds a moment and not the text it was read from. It was read before the zone
        // changed, so writing it now gives the hour in UTC, one less than in Zurich.
        kvtest::ScopedTimeZone utc("UTC");
        EXPECT_EQ(ToXml(t), "<value><dateTime.iso8601>20240102T02:04:05</dateTime.iso8601></value>\n");
    }
}

// Base64 must come in full groups of four with at most two fill signs, and those only at the very
// end. A date must have the compact form without dashes. An empty element, or one with only
// blanks, is an error, though the writer produces exactly that for none.
TEST(XmlRpcReader, BrokenValuesThrowAndStayNone) {
    struct Case {
        const char* xml;
        const char* error;
    } cases[] = {
        {"<value></value>", "Invalid XML"},
        {"<value><nil/></value>", "Invalid XML"},
        {"<value>  \n </value>", "Invalid XML"},
        {"<value><string/></value>", "Invalid XML"},
        {"<value><base64>YWJ</base64></value>", "Invalid base64"},
        {"<value><base64>YW*j</base64></value>", "Invalid base64"},
        {"<value><base64>Y=Jj</base64></value>", "Invalid base64"},
        {"<value><base64>YQ==YWJj</base64></value>", "Invalid base64"},
        {"<value><base64>Y===</base64></value>", "Invalid base64"},  // fill of three
        {"<value><dateTime.iso8601>2024</dateTime.iso8601></value>", "Invalid type conversion"},
        {"<value><dateTime.iso8601>2024-01-02T03:04:05</dateTime.iso8601></value>",
         "Invalid type conversion"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.xml);
        // Starts as an int, so finding none afterwards shows that a failed read also clears the
        // old value.
        xmlValue v(5);
        EXPECT_EQ(Thrown([&] { v.fromXml(in); }), c.error) << c.xml;
        EXPECT_EQ(v.get_type(), xmlTypeNone) << c.xml;
    }
}

TEST(XmlRpcReader, ContainersKeepWhatWasReadBeforeAFailure) {
    xmlResponse r;
    std::istringstream in(
        "<methodResponse><params><param><value><array><data>"
        "<value><int>1</int></value><value><i4>2</i4></value><value></value><value><int>4</int></value>"
        "</data></array></value></param></params></methodResponse>");
    EXPECT_EQ(Thrown([&] { r.fromXml(in); }), "Invalid XML");
    // The empty third value throws, so 1 and 2 stay and 4 is never reached. A caller that catches
    // the error must not take the result for complete.
    EXPECT_EQ(r.get_value(), xmlValue(Ints({1, 2})));
}

TEST(XmlRpcReader, NestingIsCapped) {
    // The innermost int counts as one level, so a depth of 64 means 63 arrays around it.
    auto nested = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth - 1; ++i) {
            open += "<value><array><data>";
            close = "</data></array></value>" + close;
        }
        return open + "<value><int>1</int></value>" + close;
    };
    // 64 nested values read; one more does not.
    xmlValue v = FromXml(nested(kMaxNesting));
    for (int i = 0; i < kMaxNesting - 1; ++i) {
        const xmlArray& a = v;
        ASSERT_EQ(a.size(), 1u);
        // The reference a points into v, so the element is copied out before v is overwritten.
        xmlValue inner = a[0];
        v = inner;
    }
    EXPECT_EQ(v, xmlValue(1));
    EXPECT_EQ(Thrown([&] { FromXml(nested(kMaxNesting + 1)); }), "Invalid XML");

    // Opens 200000 structs and closes none. The cap has to end this with an exception, since a
    // reader that recursed for each level could run out of stack.
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<value><struct><member><name>a</name>";
    EXPECT_EQ(Thrown([&] { FromXml(deep); }), "Invalid XML");
}

TEST(XmlRpcRoundTrip, EveryTypeReadsBackEqual) {
    xmlStruct inner;
    inner.add("n", xmlValue(-1));
    // A second member of the same name is kept and does not replace the first. The struct thus has
    // three members, and the lookup by name below returns the first, -1.
    inner.add("n", xmlValue("second"));
    inner.add("&amp;", xmlValue(2.25));
    xmlArray array;
    array.push_back(xmlValue(inner));
    array.push_back(xmlValue(xmlArray()));
    array.push_back(xmlValue(xmlStruct()));
    // Blanks at both ends survive because the writer uses an explicit string tag; in an untyped
    // value the leading ones would be dropped.
    array.push_back(xmlValue("  spaced  "));
    array.push_back(DateTime("19991231T23:59:59"));
    array.push_back(xmlValue(std::string(300, '\xfe').data(), 300));
    xmlStruct outer;
    outer.add("list", xmlValue(array));
    outer.add("flag", xmlValue(false));
    outer.add("text", xmlValue("a<b&\r\n"));

    for (const xmlValue& v : {xmlValue(outer), xmlValue(array), xmlValue(inner)}) {
        xmlValue back = FromXml(ToXml(v));
        EXPECT_EQ(back, v);
    }

    // Names are taken exactly as written, references included.
    const xmlValue read = FromXml(ToXml(xmlValue(inner)));
    const xmlStruct& s = read;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].name, "&amp;");
    EXPECT_EQ(s.get("n"), xmlValue(-1));
    EXPECT_EQ(s.get("N").get_type(), xmlTypeNone);
}

TEST(XmlRpcRoundTrip, RequestsAndResponses) {
    xmlArray a = Ints({1, 2});
    xmlStruct st;
    st.add("k", xmlValue("v"));
    xmlValue x(2.5);
    xmlRequest r("", wireXml);
    // Only the letters after the colon matter, so any text may stand before it. There are nine
    // letters for nine arguments, and D is given an int here.
    ASSERT_TRUE(r.createRequest("m.all", "?:ibdsBDASX", 7, 1, 0.5, "s", "bytes", 9, &a, &st, &x));
    ASSERT_EQ(r.get_params().size(), 9u);

    xmlRequest back = RequestFromXml(RequestXml(r));
    EXPECT_EQ(back.get_method_name(), "m.all");
    EXPECT_EQ(back.get_encoding(), wireXml);
    EXPECT_EQ(back.get_params(), r.get_params());
    // The XML form carries no id, so a request read from it has null there.
    EXPECT_EQ(back.get_id().get_type(), xmlTypeNull);

    xmlResponse fault;
    fault.createFault(-3, "broken <here>");
    // Goes through the text and the string constructor, so this also covers the recognition of
    // XML. The markup in the fault text must be escaped on the way out and restored on the way in.
    xmlResponse fback{std::string(fault)};
    EXPECT_TRUE(fback.is_fault());
    EXPECT_EQ(fback.get_value(), fault.get_value());

    xmlResponse ok;
    ok.createResponse(xmlValue(st));
    xmlResponse oback{std::string(ok)};
    EXPECT_FALSE(oback.is_fault());
    EXPECT_EQ(oback.get_value(), xmlValue(st));
}

TEST(XmlRpcReader, ResponseShapes) {
    // Other well-formed XML is not an error for the reader. The response stays without a value,
    // and the trouble shows only when the caller converts it.
    xmlResponse other = ResponseFromXml("<?xml version=\"1.0\"?><html><body>500</body></html>");
    EXPECT_FALSE(other.is_fault());
    EXPECT_EQ(other.get_value().get_type(), xmlTypeNone);
    EXPECT_EQ(Thrown([&] { (void)static_cast<int>(other.get_value()); }), "Invalid type conversion");

    // Only the first parameter is read; comments are skipped.
    xmlResponse two = ResponseFromXml(
        "<methodResponse><!-- c --><params><param><value>a</value></param>"
        "<param><value>b</value></param></params></methodResponse>");
    EXPECT_EQ(two.get_value(), xmlValue("a"));

    // The encoding is judged from the very start of the text, so even one blank or newline before
    // the first tag is refused, as are empty text and a JSON array.
    for (const char* text : {"", " <methodResponse/>", "\n<x/>", "[1]"}) {
        EXPECT_EQ(Thrown([&] { xmlResponse r{std::string(text)}; }), "Unknown wire encoding") << text;
    }
}

TEST(XmlRpcRequest, BuildingFromSignatures) {
    xmlRequest r("", wireXml);
    EXPECT_TRUE(r.createRequest("a", "S:"));
    EXPECT_EQ(r.get_method_name(), "a");
    EXPECT_TRUE(r.get_params().empty());

    // Without a colon there are no parameter letters, so the call succeeds with an empty list.
    EXPECT_TRUE(r.createRequest("b", "noColon"));
    EXPECT_TRUE(r.get_params().empty());

    EXPECT_TRUE(r.createRequest("c", "S:sB", "first", "second"));
    ASSERT_EQ(r.get_params().size(), 2u);
    EXPECT_EQ(r.get_params()[0], xmlValue("first"));
    EXPECT_EQ(r.get_params()[1], xmlValue("second", 6));

    // D makes a plain int of its argument, and b turns any nonzero int into true, here 2.
    EXPECT_TRUE(r.createRequest("d", "x:Db", 5, 2));
    EXPECT_EQ(r.get_params()[0].get_type(), xmlTypeInt);
    EXPECT_EQ(r.get_params()[1], xmlValue(true));

    // An unknown letter stops the building; what came before stays.
    EXPECT_FALSE(r.createRequest("e", "S:q"));
    EXPECT_TRUE(r.get_params().empty());
    // An unknown letter leaves the type of its argument open, so the later ones cannot be fetched
    // either. The first int stays, and the method name is already set even though the call returns
    // false.
    EXPECT_FALSE(r.createRequest("f", "S:iqs", 1, "never read"));
    EXPECT_EQ(r.get_params().size(), 1u);
    EXPECT_EQ(r.get_method_name(), "f");
}

TEST(XmlRpcValue, Conversions) {
    // Base64 converts to a string with all nine bytes, including the zero in the middle.
    const xmlValue b64("raw\0bytes", 9);
    EXPECT_EQ(static_cast<const std::string&>(b64), std::string("raw\0bytes", 9));
    EXPECT_EQ(static_cast<int>(xmlValue(3)), 3);
    EXPECT_EQ(static_cast<double>(xmlValue(0.5)), 0.5);
    EXPECT_TRUE(static_cast<bool>(xmlValue(true)));

    // A value converts only to what it holds: an int is not widened to double, and the string "1"
    // is not parsed. Each conversion is wrapped in a function so that the throw happens inside the
    // check.
    struct Case {
        const char* what;
        std::function<void()> convert;
    } wrong[] = {
        {"int as double", [] { (void)static_cast<double>(xmlValue(1)); }},
        {"int as bool", [] { (void)static_cast<bool>(xmlValue(1)); }},
        {"string as int", [] { (void)static_cast<int>(xmlValue("1")); }},
        {"none as string", [] { (void)static_cast<const std::string&>(xmlValue()); }},
        {"struct as array", [] { (void)static_cast<const xmlArray&>(xmlValue(xmlStruct())); }},
        {"array as struct", [] { (void)static_cast<const xmlStruct&>(xmlValue(xmlArray())); }},
        {"dateTime as int", [] { (void)static_cast<int>(DateTime("20240101T00:00:00")); }},
    };
    for (const auto& c : wrong) EXPECT_EQ(Thrown(c.convert), "Invalid type conversion") << c.what;
}

TEST(XmlRpcValue, Equality) {
    // The two structs hold the same members in a different order, and order counts in the
    // comparison.
    xmlStruct ab, ba;
    ab.add("a", xmlValue(1));
    ab.add("b", xmlValue(2));
    ba.add("b", xmlValue(2));
    ba.add("a", xmlValue(1));
    xmlValue none;
    xmlValue null = NullValue();

    // Not even the same object equals itself when it holds none, so equality cannot be used to
    // test for it.
    EXPECT_FALSE(none == none);
    EXPECT_FALSE(null == NullValue());
    EXPECT_FALSE(xmlValue(ab) == xmlValue(ba));
    EXPECT_TRUE(xmlValue(ab) == xmlValue(ab));
    EXPECT_TRUE(xmlValue(Ints({1, 2})) == xmlValue(Ints({1, 2})));
    EXPECT_FALSE(xmlValue(Ints({1, 2})) == xmlValue(Ints({1})));
    EXPECT_FALSE(xmlValue(1) == xmlValue(1.0));
    EXPECT_FALSE(xmlValue("a") == xmlValue("a", 1));  // string and base64 differ in type
    // Strings are compared over their full length, past a zero byte, although the XML writer stops
    // there.
    EXPECT_TRUE(xmlValue(std::string("a\0b", 3)) == xmlValue(std::string("a\0b", 3)));
    EXPECT_FALSE(xmlValue(std::string("a\0b", 3)) == xmlValue(std::string("a\0c", 3)));
    EXPECT_FALSE(xmlValue(Ints({1})) == xmlValue(xmlArray{xmlValue()}));
}

TEST(XmlRpcValue, AssignmentFromItselfOrAPartOfItself) {
    xmlValue v(Ints({1, 2, 3}));
    // Through this reference the source is the target itself. An assignment that freed the target
    // first would have nothing left to copy.
    xmlValue& same = v;
    v = same;
    EXPECT_EQ(v, xmlValue(Ints({1, 2, 3})));

    // Assigning an element to the array that holds it copies before freeing.
    v = static_cast<const xmlArray&>(v)[1];
    EXPECT_EQ(v, xmlValue(2));

    xmlStruct st;
    st.add("inner", xmlValue(Ints({4})));
    xmlValue sv(st);
    // The same case one level down: the source lies inside the struct that the assignment
    // replaces, and the type changes from struct to array.
    sv = static_cast<const xmlStruct&>(sv)[0].value;
    EXPECT_EQ(sv, xmlValue(Ints({4})));

    _xmlStructEntry_t e("n", xmlValue("v"));
    _xmlStructEntry_t& eref = e;
    e = eref;
    EXPECT_EQ(e.name, "n");
    EXPECT_EQ(e.value, xmlValue("v"));

    // The copy has content of its own, so resetting the original must not touch it.
    xmlValue copy(v);
    v.reset();
    EXPECT_EQ(v.get_type(), xmlTypeNone);
    EXPECT_EQ(copy, xmlValue(2));
}

TEST(XmlRpcValue, AssignmentFromAnotherCopiesNameAndValue) {
    xmlStruct members;
    members.add("k", xmlValue("v"));
    const xmlValue values[] = {
        xmlValue(7), xmlValue(2.5), xmlValue(true), xmlValue("text"), xmlValue("b\0n", 3),
        xmlValue(Ints({1, 2})), xmlValue(members), xmlValue(),
    };
    // Every value onto every other, whatever the types.
    for (const xmlValue& from : values) {
        for (const xmlValue& onto : values) {
            SCOPED_TRACE(kvtest::ToJson(from) + " onto " + kvtest::ToJson(onto));
            // none equals nothing, not even itself: for it the type says enough.
            const bool comparable = from.get_type() != xmlTypeNone;
            // A fresh copy is made for each pair, because the assignment changes the target and
            // the table must stay as it is.
            xmlValue target(onto);
            const xmlValue source(from);
            target = source;
            EXPECT_EQ(target.get_type(), from.get_type());
            EXPECT_TRUE(!comparable || target == from);
            EXPECT_TRUE(!comparable || source == from);  // the source stays

            // A struct entry must take over the name together with the value, and the source entry
            // must keep its own.
            _xmlStructEntry_t entry("old", onto);
            const _xmlStructEntry_t other("new", from);
            entry = other;
            EXPECT_EQ(entry.name, "new");
            EXPECT_EQ(entry.value.get_type(), from.get_type());
            EXPECT_TRUE(!comparable || entry.value == from);
            EXPECT_EQ(other.name, "new");
        }
    }
}
