// The Velcrest client against the Trust Center stand-in, through the HIN
// stand-in's proxy: sessions, writes and their messages, answers, version
// queries, and the shapes of reply it must cope with.
#include "transport/VelcrestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "model/LogMessage.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/LogCapture.h"
#include "tests/support/VelcrestSetup.h"
#include "tests/support/WaitFor.h"
#include "transport/contrib/nanohttp/NanoHttpTestSeam.h"

using dorvel::common::RuntimeException;
using namespace dorvel::kolvan;
using namespace kvtest;

namespace {

// Only the start of the exception's message: the reply body follows it, so tests compare it as a
// prefix.
const char kFault[] = "VelcrestClient::SendRequest: xmlrpc fault";

// The members are inserted as given, which lets a test choose their order, number and types.
std::string FaultResponse(const std::string& members) {
    return "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>" + members +
           "</struct></value></fault></methodResponse>";
}
// Nothing is escaped: value must be XML already, with its type element, such as <int>4</int>.
std::string Member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}

}  // namespace

TEST_F(VelcrestTest, SessionOpensAndCloses) {
    auto vc = Client();
    EXPECT_FALSE(vc->IsConnected());
    EXPECT_EQ(vc->get_connection_uri(), tc.Url("center"));
    ASSERT_TRUE(vc->Connect("kolvan", "tamber"));
    EXPECT_TRUE(vc->IsConnected());
    EXPECT_EQ(vc->get_url(), tc.Url("url"));
    EXPECT_EQ(vc->get_url2(), tc.Url("url2"));
    const std::string session = vc->get_session();
    EXPECT_EQ(tc.State()["sessions"][session].str(), "open");

    vc->Disconnect();
    EXPECT_FALSE(vc->IsConnected());
    EXPECT_EQ(tc.State()["sessions"][session].str(), "closed");
    // Without a session nothing is called.
    vc->Disconnect();
    EXPECT_EQ(Calls("kolvan.session.close").size(), 1u);

    // A close is done only when the Trust Center says so; every other outcome
    // throws and keeps the session (each waiting at most a second at a time).
    {
        const dorvel::kolvan::testseam::NanoHttpEntryPoints& nano = dorvel::kolvan::testseam::NanoHttpForTests();
        const ScopedSetting<unsigned> impatient(nano.MaxWait, nano.SetMaxWait, 1);
        const struct {
            const char* name;
            const char* behaviour;
            const char* message;  // of the exception
        } failures[] = {
            {"a fault", R"({"fault": [3, "busy"]})", kFault},
            {"status 500", R"({"status": 500, "body": "busy"})", "VelcrestClient::Disconnect: session close failed: http code 500"},
            {"no reply", R"({"close": true})", "VelcrestClient::Disconnect: session close failed: http code 0"},
            {"an empty body", R"({"body": ""})", "VelcrestClient::Disconnect: session close failed: a reply that is no boolean"},
            {"a text", R"({"value": "closed"})", "VelcrestClient::Disconnect: session close failed: a reply that is no boolean"},
            {"false", R"({"value": false})", "VelcrestClient::Disconnect: session close failed: the reply false"},
            {"a stall", R"({"stall": 2})", "VelcrestClient::Disconnect: session close failed: http code 0"},
        };
        for (const auto& f : failures) {
            SCOPED_TRACE(f.name);
            ASSERT_TRUE(vc->Connect("kolvan", "tamber"));
            Method("kolvan.session.close", std::string(R"({"times": 1, )") + (f.behaviour + 1));
            try {
                vc->Disconnect();
                ADD_FAILURE() << "no exception";
            } catch (const RuntimeException& e) {
                EXPECT_EQ(e.Message().rfind(f.message, 0), 0u) << e.Message();
            }
            EXPECT_TRUE(vc->IsConnected());
            vc->Disconnect();
            EXPECT_FALSE(vc->IsConnected());
        }
    }
    // The stalled reply reaches the proxy when the stall is over.
    EXPECT_TRUE(WaitFor([&] {
        size_t forwarded = 0;
        for (const Json& r : setup.hin.Requests("proxy")) forwarded += r["forwarded"].boolean();
        return forwarded == tc.Requests().size();
    }));
    ASSERT_TRUE(vc->Connect("kolvan", "tamber"));

    // Another Trust Center: the session is forgotten without a call.
    const size_t calls = Calls().size();
    vc->set_connection_uri("http://127.0.0.1:1/other");
    EXPECT_FALSE(vc->IsConnected());
    EXPECT_EQ(vc->get_url(), "");
    EXPECT_EQ(vc->get_url2(), "");
    EXPECT_EQ(vc->get_connection_uri(), "http://127.0.0.1:1/other");
    EXPECT_EQ(Calls().size(), calls);
}

// Each bad reply is tried twice: on a client with an open session, which must keep its old session
// and addresses, and on a fresh one, which must stay without. Connect therefore has to check the
// whole reply before it stores any part of it.
TEST_F(VelcrestTest, ConnectKeepsNothingOfAReplyThatIsNotGood) {
    struct Case {
        const char* name;
        std::string behaviour;
        const char* logged;  // "" for no ERROR line of Connect
    };
    // Two valid members as a JSON fragment: in the case with four members only the number of them
    // is wrong.
    const std::string urls = "\"url\": " + JsonQuote(tc.Url("url")) + ", \"url2\": " + JsonQuote(tc.Url("url2"));
    // The cases follow the checks in Connect. A struct without exactly three members fails with no
    // line of Connect; a missing or mistyped member, or no struct at all, ends in the conversion
    // error; last come addresses that the whitelist does not hold.
    const Case cases[] = {
        {"four members", "{\"value\": {\"session\": \"s2\", " + urls + ", \"x\": \"y\"}}", ""},
        {"two members", "{\"value\": {\"session\": \"s2\", \"url\": \"u\"}}", ""},
        {"without url", "{\"value\": {\"session\": \"s2\", \"url2\": \"u\", \"other\": \"y\"}}",
         "[VelcrestClient::Connect][SendRequest failed: Invalid type conversion]"},
        {"url not a string", "{\"value\": {\"session\": \"s2\", \"url\": 5, \"url2\": \"u\"}}",
         "[VelcrestClient::Connect][SendRequest failed: Invalid type conversion]"},
        {"an array", "{\"value\": [\"s2\", \"u\", \"v\"]}",
         "[VelcrestClient::Connect][SendRequest failed: Invalid type conversion]"},
        {"status 500", "{\"status\": 500, \"body\": \"down for maintenance\"}",
         "[VelcrestClient::Connect][SendRequest failed: Invalid type conversion]"},
        {"url off the whitelist",
         "{\"value\": {\"session\": \"s2\", \"url\": \"http://evil.invalid:8/w\", \"url2\": " +
             JsonQuote(tc.Url("url2")) + "}}",
         "[VelcrestClient::Connect][url is not secure: http://evil.invalid:8/w]"},
        {"url2 off the whitelist",
         "{\"value\": {\"session\": \"s2\", \"url\": " + JsonQuote(tc.Url("url")) +
             ", \"url2\": \"http://127.0.0.1:1/a\"}}",
         "[VelcrestClient::Connect][url is not secure: http://127.0.0.1:1/a]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto vc = Client();
        ASSERT_TRUE(vc->Connect("kolvan", "tamber"));
        const std::string session = vc->get_session();
        Method("kolvan.session.new", c.behaviour);
        LogCapture log;
        EXPECT_FALSE(vc->Connect("kolvan", "tamber"));
        // The session is still the first one and not the s2 that some of the bad replies carry.
        EXPECT_EQ(vc->get_session(), session);
        EXPECT_EQ(vc->get_url(), tc.Url("url"));
        EXPECT_EQ(vc->get_url2(), tc.Url("url2"));
        // An empty string in the table means that no line of Connect may appear at all.
        if (*c.logged)
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        else
            EXPECT_FALSE(log.Contains("[VelcrestClient::Connect]")) << log.Text();
        Method("kolvan.session.new", "null");

        // A first Connect with such a reply leaves the client without session.
        auto fresh = Client();
        Method("kolvan.session.new", c.behaviour);
        EXPECT_FALSE(fresh->Connect("kolvan", "tamber"));
        EXPECT_FALSE(fresh->IsConnected());
        EXPECT_EQ(fresh->get_url(), "");
        // Without a session Send2 returns no records and posts nothing, which the count of write2
        // calls after the loop confirms.
        EXPECT_TRUE(fresh->Send2("<invoice/>").empty());
        // Null takes the scripted reply away again. Without it the first Connect of the next round
        // would get the bad reply and its ASSERT would end the test.
        Method("kolvan.session.new", "null");
    }
    // Nothing was ever posted to an address off the whitelist.
    for (const Json& r : setup.hin.Requests("proxy")) EXPECT_EQ(r["port"].integer(), tc.port());
    EXPECT_TRUE(Calls("kolvan.velcrest.write2").empty());
}

// A reply counts as a fault when it is a struct of exactly two members named faultCode and
// faultString, in either order and even outside a <fault> element. Such a reply makes Connect
// throw, where other bad replies make it return false.
TEST_F(VelcrestTest, FaultsInEitherMemberOrderThrow) {
    const std::string code = Member("faultCode", "<int>4</int>"), text = Member("faultString", "<string>x</string>");
    const std::string behaviours[] = {
        R"({"fault": [4, "x"]})",                                // <fault>, faultCode first
        "{\"raw\": " + JsonQuote(FaultResponse(text + code)) + "}",  // <fault>, faultString first
        R"({"value": {"faultString": "x", "faultCode": 4}})",    // a plain reply of that shape
        R"({"value": {"faultCode": 4, "faultString": "x"}})",
    };
    for (const std::string& behaviour : behaviours) {
        SCOPED_TRACE(behaviour);
        auto vc = Client();
        Method("kolvan.session.new", behaviour);
        LogCapture log;
        try {
            vc->Connect("kolvan", "tamber");
            ADD_FAILURE() << "no exception";
        } catch (const RuntimeException& e) {
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // message begins with kFault.
            EXPECT_EQ(e.Message().rfind(kFault, 0), 0u) << e.Message();
            EXPECT_NE(e.Message().find("faultString"), std::string::npos) << "the reply body";
            // The exception's own code stays 0; the 4 of the fault is read from get_fault_code().
            EXPECT_EQ(e.Code(), 0);
        }
        EXPECT_TRUE(log.Contains("[VelcrestClient::SendRequest][xmlrpc fault: 4 (x)]")) << log.Text();
        EXPECT_EQ(vc->get_fault_code(), 4);
        EXPECT_EQ(vc->get_fault_string(), "x");
        EXPECT_FALSE(vc->IsConnected());
    }

    // Not faults: a third member, or the same name twice.
    auto vc = Client();
    // The last two have two members, as a fault has, but only one of the two names.
    for (const std::string& members :
         {code + text + Member("session", "<string>s</string>"), text + text, code + code}) {
        SCOPED_TRACE(members);
        Method("kolvan.session.new",
               "{\"raw\": " +
                   JsonQuote("<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>" +
                             members + "</struct></value></param></params></methodResponse>") +
                   "}");
        // The outer check catches an exception, the inner one a Connect that returns true.
        EXPECT_NO_THROW(EXPECT_FALSE(vc->Connect("kolvan", "tamber")));
        EXPECT_EQ(vc->get_fault_code(), 0);
        EXPECT_EQ(vc->get_fault_string(), "");
    }
    // A fault whose members have other types: the conversion error gets out.
    Method("kolvan.session.new", "{\"raw\": " + JsonQuote(FaultResponse(Member("faultCode", "<string>4</string>") + text)) + "}");
    // The value model throws a const char*, so a handler for RuntimeException alone does not catch
    // it. Here faultCode is a string where an int is expected.
    EXPECT_THROW(vc->Connect("kolvan", "tamber"), const char*);
    // An unreadable reply.
    Method("kolvan.session.new", R"({"raw": "<?xml version=\"1.0\"?><methodResponse><params><param><value><base64>%%%</base64></value></param></params></methodResponse>"})");
    // The percent signs are not in the base64 alphabet, so the reply cannot be parsed. This comes
    // out as a RuntimeException, unlike the wrong type above.
    EXPECT_THROW(vc->Connect("kolvan", "tamber"), RuntimeException);
}

// One client makes all the calls, so the test also shows that HasError() belongs to the last
// Send2: after a case that sets it, the next good reply clears it.
TEST_F(VelcrestTest, WriteRepliesBecomeMessageRecords) {
    auto vc = Client();
    // Without a session: nothing is sent.
    EXPECT_TRUE(vc->Send2("<invoice/>").empty());
    // An empty list alone does not tell failure from a reply without messages; HasError() does.
    EXPECT_TRUE(vc->HasError());
    EXPECT_TRUE(Calls().empty());
    ASSERT_TRUE(vc->Connect("kolvan", "tamber"));

    struct Case {
        const char* reply;  // the write_reply knob
        size_t records;
        bool error;
    };
    // The error flag needs an entry of class mcModule, here 2, with level mlError. In the fifth
    // case the first entry sets it, and the good entry after it does not clear it. An entry with
    // five fields is passed over, so the second case yields one record of two. An empty array is a
    // success without records, while false is an error without records.
    const Case cases[] = {
        {R"([[1, 2, 4, 0, "a.xml", "Rechnung angenommen"]])", 1, false},
        {R"([[1, 2, 4, 0, "five"], [2, 0, 4, 3, "b.xml", "six"]])", 1, false},
        {R"([[7, 2, 4, 1, "c.xml", "refused"]])", 1, true},  // level 7 is mlError
        {R"([[4, 0, 4, 1, "d.xml", "system"]])", 1, false},  // not of class mcModule
        {R"([[3, 2, 4, 1, "e.xml", "err"], [1, 2, 4, 0, "e.xml", "ok"]])", 2, true},
        {R"([])", 0, false},
        {R"(false)", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        tc.Control(std::string("{\"write_reply\": ") + c.reply + "}");
        std::vector<LogMessagePtr> records = vc->Send2("<invoice/>");
        EXPECT_EQ(records.size(), c.records);
        EXPECT_EQ(vc->HasError(), c.error);
    }

    // Numbers beyond the known values are mapped, not refused: in the first entry level 7 becomes
    // mlError, class 9 mcSystem and origin 99 moPReader. The codes 17 and -2 pass unchanged.
    tc.Control(R"({"write_reply": [[7, 9, 99, 17, "f.xml", "clamped"], [0, 3, 8, -2, "", ""]]})");
    std::vector<LogMessagePtr> records = vc->Send2("<invoice/>");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->level, mlError);
    EXPECT_EQ(records[0]->cls, mcSystem);
    EXPECT_EQ(records[0]->origin, moPReader);
    EXPECT_EQ(records[0]->code, 17);
    EXPECT_EQ(records[0]->subject, "f.xml");
    EXPECT_EQ(records[0]->text, "clamped");
    EXPECT_EQ(records[1]->level, mlDebug);
    EXPECT_EQ(records[1]->cls, mcCount);
    EXPECT_EQ(records[1]->origin, moPWriter);
    EXPECT_EQ(records[1]->code, -2);
    // The first record has level mlError, but its class became mcSystem, so it does not count as
    // an error of the write.
    EXPECT_FALSE(vc->HasError());

    // Status 500: no answer, and one ERROR line with the Trust Center's body.
    Method("kolvan.velcrest.write2", R"({"status": 500, "body": "write failed here"})");
    LogCapture log;
    // A reply with status 500 does not throw: it shows only in the empty list, HasError() and the
    // log.
    EXPECT_TRUE(vc->Send2("<invoice/>").empty());
    EXPECT_TRUE(vc->HasError());
    EXPECT_TRUE(log.Contains("[VelcrestClient::SendRequest][code: 500: response: write failed here]"))
        << log.Text();
    // Otherwise the 500 would go on answering and the replies below would never reach the reader.
    Method("kolvan.velcrest.write2", "null");

    // Wrong shapes get out as the value model's exception.
    for (const char* reply : {R"("accepted")", R"([["1", 2, 4, 0, "g.xml", "t"]])", R"([[1, 2, 4, 0, 5, "t"]])", R"([7])"}) {
        SCOPED_TRACE(reply);
        tc.Control(std::string("{\"write_reply\": ") + reply + "}");
        // The four shapes are a string in place of the list, a string as level, a number as
        // subject, and an entry that is no array. A short entry is skipped, but a wrong type
        // throws.
        EXPECT_THROW(vc->Send2("<invoice/>"), const char*);
    }
    // A fault (the session is closed at the Trust Center).
    tc.Control(R"({"write_reply": []})");
    vc->Disconnect();
    ASSERT_TRUE(vc->Connect("kolvan", "tamber"));
    Method("kolvan.velcrest.write2", R"({"fault": [10, "unknown or closed session"]})");
    EXPECT_THROW(vc->Send2("<invoice/>"), RuntimeException);
    // The flag is set even though Send2 left by an exception, so it can be asked after the catch.
    EXPECT_TRUE(vc->HasError());
    EXPECT_EQ(vc->get_fault_code(), 10);
}

TEST_F(VelcrestTest, AnswersAreListedAndRead) {
    tc.Control(R"({"answers": {
        "Z100": [{"id": "a1", "document": "<answer n=\"1\"/>"}, {"id": "a2", "document": "<b64/>", "base64": true}],
        "Z200": [{"id": "b1", "document": "<answer n=\"3\"/>"}]}})");
    auto vc = Client();
    // Without a session there is no answer address.
    EXPECT_THROW(vc->GetResponseIds("kolvan", "tamber", "*"), RuntimeException);
    // Read behaves differently from GetResponseIds here: without a session it returns an empty
    // string and does not throw.
    EXPECT_EQ(vc->Read("kolvan", "tamber", "a1", false), "");
    // There is still no session, yet the exception is out_of_range: the recipient is looked at
    // before the address. An empty recipient is not taken as "all".
    EXPECT_THROW(vc->GetResponseIds("kolvan", "tamber", ""), std::out_of_range);
    EXPECT_TRUE(Calls().empty());

    ASSERT_TRUE(vc->Connect("kolvan", "tamber"));
    // Only the leading asterisk counts; the rest is ignored, and the call goes to enum.
    EXPECT_EQ(*vc->GetResponseIds("kolvan", "tamber", "*whatever"), (std::vector<std::string>{"a1", "a2", "b1"}));
    EXPECT_EQ(*vc->GetResponseIds("kolvan", "tamber", "Z100"), (std::vector<std::string>{"a1", "a2"}));
    // An unknown recipient gives an empty list, not a null pointer or a fault.
    EXPECT_TRUE(vc->GetResponseIds("kolvan", "tamber", "Z999")->empty());
    EXPECT_EQ(Calls("kolvan.ombrane.enum").size(), 1u);
    // Z100 and Z999 make two calls; the asterisk went to the other method.
    EXPECT_EQ(Calls("kolvan.ombrane.enum2").size(), 2u);

    EXPECT_EQ(vc->Read("kolvan", "tamber", "a1", false), "<answer n=\"1\"/>");
    EXPECT_EQ(vc->Read("kolvan", "tamber", "a2", false), "<b64/>");  // a base64 answer reads as its text
    // True confirms the answer as well as reading it, and a confirmed answer can no longer be
    // listed or read. The reads with false above left it in place.
    vc->Read("kolvan", "tamber", "a1", true);
    EXPECT_EQ(tc.State()["confirmed"][size_t(0)].str(), "a1");
    EXPECT_EQ(*vc->GetResponseIds("kolvan", "tamber", "Z100"), std::vector<std::string>{"a2"});
    EXPECT_THROW(vc->Read("kolvan", "tamber", "a1", false), RuntimeException);  // fault 20

    Method("kolvan.ombrane.enum2", R"({"value": {"ids": "a2"}})");
    // The reply is readable XML-RPC but not a list of ids, so the value model's const char* gets
    // out here too.
    EXPECT_THROW(vc->GetResponseIds("kolvan", "tamber", "Z100"), const char*);
    Method("kolvan.ombrane.read", R"({"status": 503, "body": "later"})");
    EXPECT_THROW(vc->Read("kolvan", "tamber", "a2", false), const char*);  // false is no string
}

// A complete answer is kept in the client for its lifetime and returned without a further call; an
// incomplete one is not kept. The cache belongs to the object, so the cases below need a fresh
// client each.
TEST_F(VelcrestTest, MinimumVersionIsAskedOnceWhileTheAnswerIsComplete) {
    tc.Control(R"({"min_version": {"minDate": "20140101", "minVer": "4.2.0"}})");
    auto vc = Client();
    LogCapture log;
    VersionInfoPtr first = vc->QueryMinVersion();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->minDate, "20140101");
    EXPECT_EQ(first->minVer, "4.2.0");
    // The joined string is empty only if all three fields are, so one check covers them.
    EXPECT_EQ(first->currentVersion + first->url + first->info, "");
    EXPECT_TRUE(log.Contains("[VelcrestClient::QueryMinVersion][connection_uri_=" + tc.Url("center") + "]"));

    tc.Control(R"({"min_version": {"minDate": "20990101", "minVer": "9.9.9"}})");
    VersionInfoPtr second = vc->QueryMinVersion();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);  // a copy each time
    EXPECT_EQ(second->minVer, "4.2.0");
    // The cache outlives a change of Trust Center.
    vc->set_connection_uri("http://127.0.0.1:1/elsewhere");
    EXPECT_FALSE(vc->HasError());
    // Asking again would now go to the other address and could not return this date.
    EXPECT_EQ(vc->QueryMinVersion()->minDate, "20140101");
    EXPECT_EQ(Calls("kolvan.queryminversion").size(), 1u);
    EXPECT_TRUE(Calls("kolvan.queryminversion")[0]["rpc"]["params"].items().empty());

    // Answers that are not complete are not kept: each call asks again.
    struct Case {
        const char* behaviour;
        const char* logged;  // "" for none of QueryMinVersion
    };
    // Complete means a struct of exactly two members, minDate and minVer. Three members or one
    // give nothing and no such log line; two members with a wrong name, an array or a status 500
    // end in the conversion error.
    const Case cases[] = {
        {R"({"value": {"minDate": "1", "minVer": "2", "x": "3"}})", ""},
        {R"({"value": {"minDate": "1"}})", ""},
        {R"({"value": {"minDate": "1", "other": "2"}})", "[VelcrestClient::QueryMinVersion][SendRequest failed: Invalid type conversion]"},
        {R"({"value": ["1", "2"]})", "[VelcrestClient::QueryMinVersion][SendRequest failed: Invalid type conversion]"},
        {R"({"status": 500, "body": "no"})", "[VelcrestClient::QueryMinVersion][SendRequest failed: Invalid type conversion]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        auto fresh = Client();
        Method("kolvan.queryminversion", c.behaviour);
        const size_t before = Calls("kolvan.queryminversion").size();
        log.Clear();
        // The result is a null pointer, which callers must test before they use it.
        EXPECT_FALSE(fresh->QueryMinVersion());
        EXPECT_FALSE(fresh->QueryMinVersion());
        EXPECT_EQ(Calls("kolvan.queryminversion").size(), before + 2);
        if (*c.logged) EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        else EXPECT_FALSE(log.Contains("[VelcrestClient::QueryMinVersion][SendRequest failed")) << log.Text();
    }
    // A client with a cached answer would never see this fault.
    auto faulted = Client();
    Method("kolvan.queryminversion", R"({"fault": [1, "no"]})");
    EXPECT_THROW(faulted->QueryMinVersion(), RuntimeException);
}

// One client serves every call: what a call that got no reply, or one without a
// status line, shows of the reply is its own (nothing), never an earlier one.
TEST_F(VelcrestTest, AFailedCallShowsNoEarlierReply) {
    auto vc = Client();
    ASSERT_TRUE(vc->Connect("kolvan", "tamber"));
    Method("kolvan.querynewversion2",
           R"({"value": {"currentVersion": "EARLIER-REPLY", "url": "", "info": ""}})");
    // Puts a recognisable text into the client's reply first; without it the checks in the loop
    // would prove nothing.
    ASSERT_TRUE(vc->QueryVersion2("20240101", "de"));
    // The first behaviour closes the connection without a reply, the second sends nothing that
    // could be read as a status line.
    for (const char* behaviour : {R"({"close": true})", R"({"raw": "", "status": 500})"}) {
        SCOPED_TRACE(behaviour);
        Method("kolvan.querynewversion2", behaviour);
        LogCapture log;
        std::string thrown;
        // How the call ends is left open: it may return or throw anything, a const char* included.
        // Only the log and the message of a RuntimeException are searched, and if none was thrown
        // the text stays empty and passes.
        try {
            vc->QueryVersion2("20240101", "de");
        } catch (const RuntimeException& e) {
            thrown = e.DisplayText();
        } catch (...) {
        }
        EXPECT_FALSE(log.Contains("EARLIER-REPLY")) << log.Text();
        EXPECT_EQ(thrown.find("EARLIER-REPLY"), std::string::npos) << thrown;
    }
    // And the next good call reads its own reply.
    Method("kolvan.querynewversion2", R"({"value": {"currentVersion": "LATER", "url": "", "info": ""}})");
    // The failures before it leave the client usable, with no need to build a new one.
    const VersionInfoPtr later = vc->QueryVersion2("20240101", "de");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->currentVersion, "LATER");
}

TEST_F(VelcrestTest, NewestVersion) {
    tc.Control(R"({"new_version": {"info": "Neu", "currentVersion": "201501011", "url": "http://x/p.pkg"}})");
    auto vc = Client();
    VersionInfoPtr info = vc->QueryVersion2("201410131", "fr");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->currentVersion, "201501011");
    EXPECT_EQ(info->url, "http://x/p.pkg");
    EXPECT_EQ(info->info, "Neu");
    // These two fields belong to QueryMinVersion; this query leaves them empty.
    EXPECT_EQ(info->minDate + info->minVer, "");
    EXPECT_FALSE(vc->IsConnected());  // no session needed

    // Without the third member, info, the reply is not used and the result is a null pointer. A
    // value that is no struct throws a const char*, and a fault a RuntimeException.
    Method("kolvan.querynewversion2", R"({"value": {"currentVersion": "1", "url": ""}})");
    EXPECT_FALSE(vc->QueryVersion2("201410131", "de"));
    Method("kolvan.querynewversion2", R"({"value": true})");
    EXPECT_THROW(vc->QueryVersion2("201410131", "de"), const char*);
    Method("kolvan.querynewversion2", R"({"fault": [5, "x"]})");
    EXPECT_THROW(vc->QueryVersion2("201410131", "de"), RuntimeException);
}

namespace {

// A client whose calls give up after one second of silence.
class ImpatientClient : public VelcrestClient {
public:
    using VelcrestClient::VelcrestClient;
    // Has to be called before the first request, since it is the inherited time-out that each call
    // works with. The constructor is inherited too, so the tests build this client as they build a
    // VelcrestClient.
    void Impatient() { call_timeout_ = 1; }
};

}  // namespace

TEST_F(VelcrestTest, ACallThatGetsNoAnswerEnds) {
    // The normal limit is pinned here because the rest of the test runs with one second instead.
    EXPECT_EQ(VelcrestClient::kCallTimeout, 300);
    ImpatientClient vc(sec, tc.Url("center"));
    vc.Impatient();
    // The Trust Center answers long after the client's time-out: a client that
    // waited for the answer would connect.
    Method("kolvan.session.new", R"({"stall": 15, "times": 1})");
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(vc.Connect("kolvan", "tamber"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
    // The text ends before the number, so the check does not depend on which code a time-out
    // yields.
    EXPECT_TRUE(log.Contains("[VelcrestClient::SendRequest][code: ")) << log.Text();
    EXPECT_FALSE(vc.IsConnected());

    // The call went out through the proxy, which logs it once the late reply
    // reaches it.
    std::vector<Json> proxied;
    // The proxy's entry appears only after the stall, so the test must wait for it; checked at
    // once, the list would still be empty.
    EXPECT_TRUE(WaitFor([&] {
        proxied = setup.hin.Requests("proxy");
        return !proxied.empty();
    }));
    // Exactly one request: the client did not send the call again after its time-out.
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied[0]["method"].str(), "POST");
    EXPECT_EQ(proxied[0]["target"].str(), tc.Url("center"));
    EXPECT_TRUE(proxied[0]["forwarded"].boolean());
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0]["rpc"]["method"].str(), "kolvan.session.new");
}

// Compares the body on the wire, byte for byte, with the one that the value model writes for the
// same call. A change to how Send2 builds its request must keep this form, line breaks and spacing
// included.
TEST_F(VelcrestTest, WriteCallGoesOutAsTheValueModelWritesIt) {
    auto vc = Client();
    ASSERT_TRUE(vc->Connect("kolvan", "tamber"));
    std::string noise;
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
    // product wraps without undefined behaviour, and the shift takes the upper bits as the next
    // byte.
    for (unsigned x = 7; noise.size() < 100000;) noise += char((x = x * 1103515245u + 12345u) >> 24);
    // Lengths 0 to 3 cover the base64 padding: "a" becomes YQ==, "ab" YWI= and "abc" YWJj. The
    // string with a NUL needs its length of 4, or it would end after the n.
    const std::string documents[] = {"", "a", "ab", "abc", "<x a=\"1\">&amp; <\r\n</x>", std::string("n\0ul", 4), noise};
    for (const std::string& doc : documents) {
        // The size names the case, because the documents themselves may hold bytes that cannot be
        // printed.
        SCOPED_TRACE(doc.size());
        tc.Control(R"({"write_reply": []})");
        vc->Send2(doc);
        const std::vector<Json> writes = Calls("kolvan.velcrest.write2");
        ASSERT_FALSE(writes.empty());
        // Address and session are taken from the client, so the two requests can differ only in
        // how they were written.
        wic2::xmlrpc::xmlRequest reference(vc->get_url().c_str(), wic2::xmlrpc::wireXml);
        // The size is passed along with the pointer, so a NUL does not cut the document short.
        const wic2::xmlrpc::xmlValue data(doc.data(), doc.size());
        reference.createRequest("kolvan.velcrest.write2", "S:sX", vc->get_session().c_str(), &data);
        std::ostringstream text;
        reference.toXml(text);
        // The calls pile up over the loop; the last one belongs to this document.
        EXPECT_EQ(BodyBytes(writes.back()), text.str());
        EXPECT_EQ(writes.back()["rpc"]["params"][1]["base64"].str(), Base64Encode(doc));
    }
}
