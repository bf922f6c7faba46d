/*
 * Checks how values, requests and responses are written as JSON and read back. Many tests run a
 * table of inputs and expected results through one loop. ToJson and FromJson carry single values,
 * while the conversion to std::string, fromJSON and the string constructor carry whole envelopes.
 * For error cases, Thrown gives the text of the exception, so the messages themselves are part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/XmlRpcSupport.h"
#include "transport/XmlRpcJson.h"

using namespace wic2::xmlrpc;
using kvtest::FromJson;
using kvtest::FromXml;
using kvtest::NullValue;
using kvtest::Thrown;
using kvtest::ToJson;

namespace {

// The request starts as wireXml, so a later check for wireJson proves that fromJSON itself
// switched the encoding.
xmlRequest RequestFromJson(const std::string& text) {
    xmlRequest r("", wireXml);
    std::istringstream in(text);
    r.fromJSON(in);
    return r;
}

xmlArray Values(std::initializer_list<xmlValue> values) { return xmlArray(values); }

}  // namespace

TEST(JsonWriter, Values) {
    xmlStruct members;
    // The quote in this name shows that member names are escaped like string values: q"x is
    // written as "q\"x".
    members.add("q\"x", xmlValue(1));
    members.add("b", xmlValue(xmlArray()));
    xmlStruct withNone;
    withNone.add("n", xmlValue());
    struct Case {
        xmlValue value;
        const char* json;
    } cases[] = {
        {xmlValue(-3), "-3"},
        {xmlValue(2.5), "2.5"},
        {xmlValue(100000.0), "100000"},
        {xmlValue(1e6), "1e+06"},
        {xmlValue(true), "true"},
        {xmlValue(false), "false"},
        {NullValue(), "null"},
        {xmlValue(), ""},
        {xmlValue("q\"b\\t\tn\nr\rb\bf\f/\x01\x1f\x7f\xc3\xa9"),
         "\"q\\\"b\\\\t\\tn\\nr\\rb\\bf\\f/\\u0001\\u001f\x7f\xc3\xa9\""},
        {xmlValue(std::string("ab\0c", 4)), "\"ab\""},
        {xmlValue("ends\\"), "\"ends\\\\\""},
        {xmlValue("abc", 3), "\"YWJj\""},
        {FromXml("<value><dateTime.iso8601>20240102T03:04:05</dateTime.iso8601></value>"),
         "\"20240102T03:04:05\""},
        // Inside an array or struct, a none value is null: JSON has no empty item.
        {xmlValue(Values({xmlValue()})), "[null]"},
        {xmlValue(Values({xmlValue(1), xmlValue(), xmlValue(2)})), "[1,null,2]"},
        {xmlValue(withNone), "{\"n\":null}"},
        {xmlValue(members), "{\"q\\\"x\":1,\"b\":[]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToJson(c.value), c.json);
}

TEST(JsonWriter, Envelopes) {
    xmlRequest r("http://x", wireJson);
    // The letters behind the colon tell how the arguments are taken: s makes "kolvan" a string, i
    // makes 2 an integer, and b turns 1 into true.
    r.createRequest("kolvan.session.new", "S:sib", "kolvan", 2, 1);
    EXPECT_EQ(std::string(r), "{\"method\":\"kolvan.session.new\",\"params\":[\"kolvan\",2,true],\"id\":null}");

    xmlResponse ok;
    ok.set_encoding(wireJson);
    ok.createResponse(xmlValue("done"));
    ok.set_id(xmlValue(7));
    EXPECT_EQ(std::string(ok), "{\"result\":\"done\",\"error\":null,\"id\":7}");
    // The same object turns into a fault: the earlier result gives way to null, while the encoding
    // and the id 7 stay as they were set.
    ok.createFault(4, "x");
    EXPECT_EQ(std::string(ok),
              "{\"result\":null,\"error\":{\"faultCode\":4,\"faultString\":\"x\"},\"id\":7}");

    // Nothing set: every member null.
    xmlResponse empty;
    empty.set_encoding(wireJson);
    EXPECT_EQ(std::string(empty), "{\"result\":null,\"error\":null,\"id\":null}");
}

TEST(JsonReader, Values) {
    struct Case {
        const char* json;
        xmlValue expected;
    } cases[] = {
        {"42", xmlValue(42)},
        {"  -17,", xmlValue(-17)},
        {"1.5", xmlValue(1.5)},
        {"2e3", xmlValue(2000.0)},
        {"-1E-2", xmlValue(-0.01)},
        {"100000", xmlValue(100000)},
        {"true", xmlValue(true)},
        {"false", xmlValue(false)},
        {"tx 5", xmlValue(5)},  // a broken keyword is dropped with its mismatch
        {"nul 3", xmlValue(3)},
        {"trux\"s\"", xmlValue("s")},
        {"\"a\\\"b\\\\c\\td\\ne\\/f\\q\"", xmlValue("a\"b\\c\td\ne\\/f\\q")},
        {"\"caf\\u00e9 \\u00E9\"", xmlValue("caf\xc3\xa9 \xc3\xa9")},
        {"\"\\u20ac\\ud83d\\ude00\"", xmlValue("\xe2\x82\xac\xf0\x9f\x98\x80")},
        {"\"\\ud83dx\"", xmlValue("\xef\xbf\xbdx")},  // lone surrogate
        {"\"\\u12g4\"", xmlValue("\\u12g4")},         // no hex digits: as written
        {"\"\\u0001\"", xmlValue("\x01")},
        {"\"unterminated", xmlValue("unterminated")},
        {"\"YWJj\"", xmlValue("YWJj")},  // base64 text stays a string
        {"[1, \"a\",[],{}]",
         xmlValue(Values({xmlValue(1), xmlValue("a"), xmlValue(xmlArray()), xmlValue(xmlStruct())}))},
    };
    for (const auto& c : cases) EXPECT_EQ(FromJson(c.json), c.expected) << c.json;

    // The end of the text inside an array gives a none element.
    xmlValue cut = FromJson("[1,");
    const xmlArray& a = cut;
    // This must stop the test on failure, because a[1] is read next.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].get_type(), xmlTypeNone);
    // The word null and blank input are told apart: the first is a value of its own type, the
    // second no value at all.
    EXPECT_EQ(FromJson("null").get_type(), xmlTypeNull);
    EXPECT_EQ(FromJson("   ").get_type(), xmlTypeNone);
}

TEST(JsonReader, PrettyPrintedContainers) {
    xmlValue v = FromJson("{\n\t\"a\" :\r\n [\n  1,\n  2\n ],\n \"b\": {\n  \"c\": null\n }\n}\n");
    const xmlStruct& s = v;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].name, "a");
    EXPECT_EQ(s[0].value, xmlValue(Values({xmlValue(1), xmlValue(2)})));
    const xmlStruct& b = s[1].value;
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].name, "c");
    EXPECT_EQ(b[0].value.get_type(), xmlTypeNull);
}

TEST(JsonReader, ObjectKeysAreStrings) {
    // A number is not turned into text to serve as a name; the conversion fails instead.
    EXPECT_EQ(Thrown([] { FromJson("{1:2}"); }), "Invalid type conversion");
    xmlValue v = FromJson("{\"k\\\"ey\":1,\"k\\\"ey\":2}");
    const xmlStruct& s = v;
    // Duplicate names are both kept in the order of the text, and get returns the first, here 1.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].name, "k\"ey");
    EXPECT_EQ(s.get("k\"ey"), xmlValue(1));
}

TEST(JsonReader, NestingIsCapped) {
    // nested(2) gives "[[]]", so the argument is the number of arrays open at the deepest point.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(FromJson(nested(kMaxNesting)).get_type(), xmlTypeArray);
    EXPECT_EQ(Thrown([&] { FromJson(nested(kMaxNesting + 1)); }), "invalid JSON object");
    // The cap has to act while the braces are being read, long before the text turns out to be
    // unfinished.
    EXPECT_EQ(Thrown([&] { FromJson(std::string(300000, '{') + "\"a\":1"); }), "invalid JSON object");
}

TEST(JsonRoundTrip, ValuesAndRequests) {
    xmlStruct inner;
    inner.add("na\"me\n", xmlValue("x\x02y"));
    inner.add("n", xmlValue(-5));
    // 0.25 is exact in binary and short in decimal, so the trip through text loses nothing.
    inner.add("d", xmlValue(0.25));
    xmlArray a = Values({xmlValue(inner), xmlValue(true), xmlValue("ends\\"), xmlValue(xmlArray())});
    EXPECT_EQ(FromJson(ToJson(xmlValue(a))), xmlValue(a));

    xmlRequest r("", wireJson);
    // A and S take pointers to an array and a struct, and the 0 under b is sent as false.
    r.createRequest("m", "S:sibAS", "text", 3, 0, &a, &inner);
    std::string text = r;
    xmlRequest back = RequestFromJson(text);
    EXPECT_EQ(back.get_method_name(), "m");
    EXPECT_EQ(back.get_encoding(), wireJson);
    EXPECT_EQ(back.get_params(), r.get_params());
    EXPECT_EQ(back.get_id().get_type(), xmlTypeNull);

    // Text ahead of the first brace is skipped, members may come in any order, and missing params
    // leave an empty list.
    xmlRequest withId = RequestFromJson("junk {\"id\":\"abc\",\"method\":\"n\"}");
    EXPECT_EQ(withId.get_id(), xmlValue("abc"));
    EXPECT_EQ(withId.get_method_name(), "n");
    EXPECT_TRUE(withId.get_params().empty());
}

TEST(JsonReader, EnvelopeErrors) {
    // The first two fail on the shape of the object, by a missing brace or an unknown member; the
    // last two have known members of the wrong type.
    struct Case {
        const char* json;
        const char* error;
    } requests[] = {
        {"no object here", "invalid JSON object"},
        {"{\"method\":\"m\",\"params\":[],\"id\":1,\"extra\":2}", "invalid JSON object"},
        {"{\"method\":1}", "Invalid type conversion"},
        {"{\"params\":{}}", "Invalid type conversion"},
    };
    for (const auto& c : requests) EXPECT_EQ(Thrown([&] { RequestFromJson(c.json); }), c.error) << c.json;

    xmlResponse r;
    // This reader is stricter than the one for requests: a blank in front with neither error nor
    // id is refused.
    std::istringstream in(" {\"result\":1}");
    EXPECT_EQ(Thrown([&] { r.fromJSON(in); }), "invalid JSON object");
    EXPECT_EQ(Thrown([] { xmlResponse x{std::string("{\"result\":1,\"other\":2}")}; }),
              "invalid JSON object");
}

TEST(JsonReader, Responses) {
    // The constructor recognises JSON from the text, as no encoding is set here. A null error
    // means that the response is no fault.
    xmlResponse ok{std::string("{\"result\": [1, 2], \"error\": null, \"id\": 9}")};
    EXPECT_EQ(ok.get_encoding(), wireJson);
    EXPECT_FALSE(ok.is_fault());
    EXPECT_EQ(ok.get_value(), xmlValue(Values({xmlValue(1), xmlValue(2)})));
    EXPECT_EQ(ok.get_id(), xmlValue(9));

    xmlResponse fault{std::string("{\"result\":null,\"error\":{\"faultCode\":3,\"faultString\":\"bad\"},\"id\":null}")};
    EXPECT_TRUE(fault.is_fault());
    // For a fault, get_value gives the struct found under error, not the null result.
    const xmlStruct& f = fault.get_value();
    EXPECT_EQ(f.get("faultCode"), xmlValue(3));
    EXPECT_EQ(f.get("faultString"), xmlValue("bad"));

    // Written and read back in the JSON form.
    xmlResponse again{std::string(fault)};
    EXPECT_TRUE(again.is_fault());
    EXPECT_EQ(again.get_value(), fault.get_value());
}
