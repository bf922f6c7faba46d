// What Python's xmlrpc.server (in the Trust Center stand-in) decoded from the
// Velcrest client's calls, and what our reader makes of the replies Python
// encodes: the wire form checked by an independent implementation.
#include "transport/VelcrestClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/VelcrestSetup.h"
#include "transport/ClientIdentity.h"

using namespace dorvel::kolvan;
using namespace kvtest;

namespace {

// The decoded parameters of a logged call, each as "type:value".
std::vector<std::string> Params(const Json& call) {
    std::vector<std::string> out;
    for (const Json& p : call["rpc"]["params"].items()) {
        // The prefix keeps types apart that would otherwise print alike: the string 5 gives "s:5",
        // the number 5 gives "i:5".
        switch (p.type()) {
            case Json::kString: out.push_back("s:" + p.str()); break;
            case Json::kBool: out.push_back(std::string("b:") + (p.boolean() ? "true" : "false")); break;
            case Json::kNumber: out.push_back("i:" + std::to_string(p.integer())); break;
            case Json::kObject:
                out.push_back(p.has("base64") ? "B:" + p["base64"].str() : "struct");
                break;
            default: out.push_back("other"); break;
        }
    }
    return out;
}

// The count check is not fatal: with two calls logged it reports the failure and returns the later
// one, and with none it returns an empty Json, as back() needs a filled vector.
Json OnlyCall(const std::vector<Json>& calls) {
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? Json() : calls.back();
}

}  // namespace

// Calls(name) covers the whole test, so a method checked with OnlyCall may be called just once in
// it. A new step that repeats a method must pick its call by index, as the reads do.
TEST_F(VelcrestTest, ParametersArriveWithTheirTypes) {
    auto vc = Client();
    ASSERT_TRUE(vc->Connect("kolvan", "tamber"));
    const std::string session = vc->get_session();
    // The caller passes two values; the client adds the third itself.
    EXPECT_EQ(Params(OnlyCall(Calls("kolvan.session.new"))),
              (std::vector<std::string>{"s:kolvan", "s:tamber", "s:Velcrest"}));
    const Json opened = OnlyCall(Calls("kolvan.session.new"));
    EXPECT_EQ(opened["path"].str(), "/rpc/center");
    bool typed = false;
    for (const Json& h : opened["headers"].items())
        if (h[0].str() == "Content-Type" && h[1].str() == "text/xml") typed = true;
    EXPECT_TRUE(typed);

    // The document goes as base64 of all its bytes, NUL and bytes above 127 included.
    static const char bytes[] = "<invoice>\0a\xFF\xC3\xA4</invoice>\r\n";
    // sizeof counts the literal's closing NUL, hence the - 1. Built from the pointer alone, the
    // string would end after the nine characters of <invoice>.
    const std::string document(bytes, sizeof bytes - 1);
    vc->Send2(document);
    const Json write = OnlyCall(Calls("kolvan.velcrest.write2"));
    EXPECT_EQ(write["path"].str(), "/rpc/velcrest");
    EXPECT_EQ(Params(write), (std::vector<std::string>{"s:" + session, "B:" + Base64Encode(document)}));

    // As a string the text arrives with the characters that XML escapes.
    const std::string text = "a<b&c>\"d\" \xC3\xA9\r\n\ttab";
    // With false the document goes to another method, as a string. Its CR LF must arrive whole,
    // though an XML parser turns a bare CR LF into LF.
    vc->SendImpl(text, false);
    const Json plain = OnlyCall(Calls("kolvan.velcrest.write"));
    EXPECT_EQ(Params(plain), (std::vector<std::string>{"s:" + session, "s:" + text}));

    // The asterisk selects enum, which gets no third parameter; a recipient selects enum2 and is
    // passed on.
    vc->GetResponseIds("kolvan", "tamber", "*");
    vc->GetResponseIds("kolvan", "tamber", "7601000000000");
    EXPECT_EQ(Params(OnlyCall(Calls("kolvan.ombrane.enum"))), (std::vector<std::string>{"s:kolvan", "s:tamber"}));
    EXPECT_EQ(Params(OnlyCall(Calls("kolvan.ombrane.enum2"))),
              (std::vector<std::string>{"s:kolvan", "s:tamber", "s:7601000000000"}));
    EXPECT_EQ(OnlyCall(Calls("kolvan.ombrane.enum2"))["path"].str(), "/rpc/ombrane");

    tc.Control(R"({"answers": {"Z": [{"id": "r1", "document": "<a/>"}]}})");
    vc->Read("kolvan", "tamber", "r1", false);
    vc->Read("kolvan", "tamber", "r1", true);
    std::vector<Json> reads = Calls("kolvan.ombrane.read");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(Params(reads[0]), (std::vector<std::string>{"s:kolvan", "s:tamber", "s:r1", "b:false"}));
    EXPECT_EQ(Params(reads[1]), (std::vector<std::string>{"s:kolvan", "s:tamber", "s:r1", "b:true"}));

    vc->QueryVersion2("201410131", "fr-ch");
    // The language is given as fr-ch and arrives in upper case, behind the platform and machine
    // that the client adds.
    EXPECT_EQ(Params(OnlyCall(Calls("kolvan.querynewversion2"))),
              (std::vector<std::string>{"s:" + GetOSPlatform(), "s:" + GetOSMachine(), "s:201410131", "s:FR-CH"}));
    vc->QueryMinVersion();
    EXPECT_TRUE(Params(OnlyCall(Calls("kolvan.queryminversion"))).empty());

    vc->Disconnect();
    EXPECT_EQ(Params(OnlyCall(Calls("kolvan.session.close"))), std::vector<std::string>{"s:" + session});
    for (const Json& call : Calls()) EXPECT_TRUE(call["fault"].isNull()) << call["rpc"]["method"].str();
}

TEST_F(VelcrestTest, RepliesEncodedByPythonReadBack) {
    auto vc = Client();
    ASSERT_TRUE(vc->Connect("kolvan", "tamber"));
    tc.Control(R"({"write_reply": [[2, 2, 4, -7, "r\u00e9sum\u00e9 <1>.xml", "a<b & c>\"d\"\r\nline\u20ac"]]})");
    std::vector<LogMessagePtr> records = vc->Send2("<invoice/>");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->level, mlWarning);
    EXPECT_EQ(records[0]->code, -7);
    EXPECT_EQ(records[0]->subject, "r\xC3\xA9sum\xC3\xA9 <1>.xml");
    // The euro sign U+20AC comes back as the three UTF-8 bytes E2 82 AC, and the CR LF is still a
    // pair.
    EXPECT_EQ(records[0]->text, "a<b & c>\"d\"\r\nline\xE2\x82\xAC");

    tc.Control(R"({"answers": {"Z": [{"id": "r1", "document": "<doc>\u00fc & \u00e4</doc>"}]}})");
    EXPECT_EQ(vc->Read("kolvan", "tamber", "r1", false), "<doc>\xC3\xBC & \xC3\xA4</doc>");
}
