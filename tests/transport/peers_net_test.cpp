// Self-check of the stand-in peers (HIN client, Trust Center) over plain sockets,
// so that a broken stand-in shows here and not as a puzzling failure elsewhere.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

using namespace kvtest;

namespace {

// The text goes in without XML escaping, so callers pass only text free of & and <. Parameters are
// positional, so Str("a") + Str("b") makes "a" parameter 0 and "b" parameter 1.
std::string Str(const std::string& s) { return "<param><value><string>" + s + "</string></value></param>"; }
// Encoding lets markup and non-ASCII bytes travel inside the XML body without escaping; Str would
// let an <invoice> element mix with the call's own tags.
std::string B64(const std::string& s) {
    return "<param><value><base64>" + Base64Encode(s) + "</base64></value></param>";
}
std::string Bool(bool b) {
    return std::string("<param><value><boolean>") + (b ? "1" : "0") + "</boolean></value></param>";
}
// The params must already be wrapped by Str, B64 or Bool and joined in call order. Left out, they
// give an empty <params> element.
std::string Call(const std::string& method, const std::string& params = "") {
    return "<?xml version=\"1.0\"?>\n<methodCall><methodName>" + method +
           "</methodName><params>" + params + "</params></methodCall>\n";
}

// The path part of one of the stand-in's URLs.
std::string PathOf(const std::string& url) {
    size_t p = url.find('/', url.find("://") + 3);
    return url.substr(p);
}

// The texts of every <string> element, in order.
std::vector<std::string> Strings(const std::string& body) {
    std::vector<std::string> out;
    // Stepping 8 characters over the opening tag puts the position on the text, and the next
    // search goes on from there, so no element is found twice. Texts come back as sent: entities
    // such as &lt; stay encoded, and an empty element gives an empty string.
    for (size_t at = body.find("<string>"); at != std::string::npos; at = body.find("<string>", at)) {
        at += 8;
        out.push_back(body.substr(at, body.find("</string>", at) - at));
    }
    return out;
}

// The string value of a struct member of an XML-RPC reply.
std::string Member(const std::string& reply, const std::string& name) {
    // Only the slice from the name to its </member> is searched, so a member whose value is not a
    // string yields "<missing>" and not the text of the member after it. If a name occurs twice,
    // the first one counts.
    size_t at = reply.find("<name>" + name + "</name>");
    if (at == std::string::npos) return "<missing>";
    size_t end = reply.find("</member>", at);
    std::vector<std::string> s = Strings(reply.substr(at, end - at));
    return s.empty() ? "<missing>" : s[0];
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A folder with the Trust Center files the tests need.
struct TrustCenterRoot {
    TempDir dir;
    TrustCenterRoot() {
        for (const char* sub : {"schemas", "transformers", "certs"})
            std::filesystem::create_directories(dir.file(sub));
        WriteFile(dir.file("kolvan.xml"), "<config down=\"@TC_URL@/down\"/>\n");
        WriteFile(dir.file("kolvan.xsd"), "<xs:schema/>\n");
        WriteFile(dir.file("schemas/invoice.xsd"), "<xs:schema id=\"invoice\"/>\n");
        WriteFile(dir.file("transformers/crypt.xsl"), "<xsl:stylesheet/>\n");
        WriteFile(dir.file("certs/tc1-main.crt"), "CERT\n");
        // The key lies next to the certificate so that the download test can ask for it and expect
        // 404. The decryption test overwrites both placeholders with a real pair.
        WriteFile(dir.file("certs/tc1-main.key"), "KEY\n");
    }
    std::string path() const { return dir.path(); }
};

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but was
// not yet reaped still exists in that sense, so its state in /proc is read as well and Z counts as
// gone.
bool ProcessGone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    // The command name stands in parentheses and may itself hold spaces or brackets, so the last
    // ")" is the reliable mark. In "123 (python3) Z 1" it is at 12 and the state letter at 14. An
    // unreadable file leaves s empty and gives false, so a polling caller simply asks again.
    size_t close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

}  // namespace

// --- HIN client stand-in ------------------------------------------------------

TEST(HinStandinNet, InterfaceAnswersHttp10AndClosesEveryExchange) {
    HinStandin hin(R"({"version": "1.4.7", "identities": ["kvtest1", "x&y"]})");
    RawReply status = RawGet(hin.api(), "/clientapi/status");
    EXPECT_EQ(status.head.substr(0, 13), "HTTP/1.0 200 ");
    EXPECT_TRUE(status.closed);
    EXPECT_TRUE(Contains(status.body, "<version>1.4.7</version>")) << status.body;
    EXPECT_TRUE(Contains(status.body, "<httpPort>" + std::to_string(hin.proxy()) + "</httpPort>"));
    EXPECT_TRUE(Contains(status.body, "<connected>true</connected>"));

    RawReply ids = RawGet(hin.api(), "/clientapi/identities");
    // One string spanning both entries checks their order and the escaping together.
    EXPECT_TRUE(Contains(ids.body, "<name>kvtest1</name></identity><identity><name>x&amp;y</name>"))
        << ids.body;
    RawReply active = RawGet(hin.api(), "/clientapi/active_identity");
    EXPECT_EQ(active.status, 200);
    // Configured identities are only on offer: no name is active before a login is posted.
    EXPECT_FALSE(Contains(active.body, "<name>"));

    auto log = hin.Requests("api");
    // The log runs from oldest to newest, so index 0 is the status request and 2 the active
    // identity. The ASSERT stops the test before an index could run past the end.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["method"].str(), "GET");
    EXPECT_EQ(log[0]["target"].str(), "/clientapi/status");
    EXPECT_EQ(log[0]["version"].str(), "HTTP/1.0");
    EXPECT_EQ(BodyBytes(log[0]), "");
    EXPECT_EQ(log[2]["status"].integer(), 200);
}

TEST(HinStandinNet, LoginIsAuthenticatedAfterTheSetNumberOfPolls) {
    // Every GET of the active identity counts as one poll. With 2 set, the first and second poll
    // say false and the third says true.
    HinStandin hin(R"({"auth_after": 2})");
    // The framework sends the form without a Content-Type line.
    RawReply post = RawPost(hin.api(), "/clientapi/active_identity", "name=kvtest2&authenticate=true", "");
    EXPECT_EQ(post.status, 200);
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        std::string body = RawGet(hin.api(), "/clientapi/active_identity").body;
        EXPECT_TRUE(Contains(body, "<name>kvtest2</name>")) << body;
        seen.push_back(Contains(body, "<authenticated>true</authenticated>") ? "true" : "false");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"false", "false", "true"}));
    // \xE9 is a single byte that is not valid UTF-8 here. The login is answered with 404, yet the
    // log must give the body back byte for byte, which is why BodyBytes is compared and not the
    // text field.
    EXPECT_EQ(RawPost(hin.api(), "/clientapi/active_identity", "name=n\xE9&authenticate=true", "").status,
              404);
    EXPECT_EQ(BodyBytes(hin.Requests("api").back()), "name=n\xE9&authenticate=true");

    auto posts = hin.Requests("api");
    ASSERT_GE(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"].str(), "name=kvtest2&authenticate=true");
    // The empty last argument of RawPost must leave the header out altogether. Each logged header
    // is a pair with the name at index 0.
    for (const auto& h : posts[0]["headers"].items()) EXPECT_NE(h[0].str(), "Content-Type");

    hin.Control(R"({"never_auth": true})");
    RawPost(hin.api(), "/clientapi/active_identity", "name=kvtest1&authenticate=true", "");
    // Four polls go past the two that auth_after asks for, so a false on the last one comes from
    // never_auth and not from a count still running.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(Contains(RawGet(hin.api(), "/clientapi/active_identity").body,
                             "<authenticated>false</authenticated>"));
}

TEST(HinStandinNet, KnobsShapeTheReplies) {
    HinStandin hin("{}", {"--disconnected", "--omit", "version"});
    std::string body = RawGet(hin.api(), "/clientapi/status").body;
    EXPECT_TRUE(Contains(body, "<connected>false</connected>"));
    EXPECT_FALSE(Contains(body, "<version>"));

    // The new omit list replaces the one from the command line: httpPort disappears and the
    // version is back. With "times" at 1 the canned 500 serves a single request, and the next GET
    // gets the normal reply again.
    hin.Control(R"({"omit": ["httpPort"], "connected": true,
                    "paths": {"/clientapi/status": {"status": 500, "body": "broken", "times": 1}}})");
    RawReply failed = RawGet(hin.api(), "/clientapi/status");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "broken");
    RawReply again = RawGet(hin.api(), "/clientapi/status");
    EXPECT_EQ(again.status, 200);
    EXPECT_FALSE(Contains(again.body, "<httpPort>"));
    EXPECT_TRUE(Contains(again.body, "<version>1.4.2</version>"));

    // An empty list ends the omissions. The port is passed on as given, even when it is no number,
    // so a client's handling of a bad port can be tested.
    hin.Control(R"({"omit": [], "http_port": "abc"})");
    EXPECT_TRUE(Contains(RawGet(hin.api(), "/clientapi/status").body, "<httpPort>abc</httpPort>"));
    EXPECT_EQ(RawGet(hin.api(), "/clientapi/unknown").status, 404);
}

TEST(HinStandinNet, ToolReportsThePortAndStartsTheInterface) {
    HinStandin hin("{}", {"--dormant"});
    ScopedEnv path("PATH", HinStandin::PathWithTool());
    ScopedEnv tool("KV_HINCLIENTINFO", hin.ToolFile());

    EXPECT_EQ(RawGet(hin.api(), "/clientapi/status").status, -1);  // bound, not listening
    std::string out;
    EXPECT_EQ(RunCommand("hinclientinfo -clientapiport", &out), 0);
    EXPECT_EQ(out, std::to_string(hin.api()) + "\n");
    // Called without arguments the tool prints nothing. The same string is reused for each run, so
    // the comparison with "" relies on RunCommand replacing the earlier port number.
    EXPECT_EQ(RunCommand("hinclientinfo", &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(RawGet(hin.api(), "/clientapi/status").status, 200);

    // The set output is printed exactly as given, with no newline added, unlike the normal port
    // answer.
    hin.Control(R"({"tool_output": "1234567"})");
    RunCommand("hinclientinfo -clientapiport", &out);
    EXPECT_EQ(out, "1234567");

    // Fetched before the last run below, so three runs are expected. The argv list leaves out the
    // program name: one entry for the port question, none for the plain call.
    auto runs = hin.Requests("tool");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0]["argv"].size(), 1u);
    EXPECT_EQ(runs[0]["argv"][0].str(), "-clientapiport");
    EXPECT_EQ(runs[1]["argv"].size(), 0u);

    // Without its state file the tool prints nothing.
    ScopedEnv none("KV_HINCLIENTINFO", "/nonexistent/tool.json");
    RunCommand("hinclientinfo -clientapiport", &out);
    EXPECT_EQ(out, "");
}

TEST(HinStandinNet, ProxyForwardsAbsoluteFormAndCanHoldToTheWhitelist) {
    TempDir data;
    // The whitelist path is known from the start, but the file does not exist yet and
    // whitelist_only is off, so the first request passes.
    HinStandin hin("{\"whitelist\": " + JsonQuote(HinWhitelistPath(data.path())) + "}");
    std::string url = "http://127.0.0.1:" + std::to_string(hin.api()) + "/clientapi/status";
    // A client talking to a proxy puts the whole URL in the request line. The request is written
    // out by hand because RawGet is given only a path.
    std::string request = "GET " + url + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(hin.api()) +
                          "\r\n\r\n";
    RawReply r = RawExchange(hin.proxy(), request);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(Contains(r.body, "<connected>true</connected>"));
    // One forwarded request shows up in two logs: the proxy keeps the full URL as its target, the
    // interface behind it sees the path alone.
    auto proxied = hin.Requests("proxy");
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied[0]["target"].str(), url);
    EXPECT_TRUE(proxied[0]["forwarded"].boolean());
    EXPECT_EQ(proxied[0]["status"].integer(), 200);
    auto reached = hin.Requests("api");
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0]["target"].str(), "/clientapi/status");

    EXPECT_EQ(RawGet(hin.proxy(), "/clientapi/status").status, 400);  // origin form

    hin.Control(R"({"whitelist_only": true})");
    EXPECT_EQ(RawExchange(hin.proxy(), request).status, 403);  // no whitelist file
    // The helper writes the file where the HIN client keeps it.
    std::string out;
    // The entry carries host pattern and port, and *.0.0.1 covers 127.0.0.1. The single quotes
    // keep the shell from expanding the star. The helper prints the path it wrote, which must be
    // the one the proxy was given.
    ASSERT_EQ(RunCommand(Python() + " " + PeersPath("hin_standin.py") + " --data-home " +
                             ShellQuote(data.path()) + " --write-whitelist '*.0.0.1:" +
                             std::to_string(hin.api()) + "' other.example.org/",
                         &out),
              0);
    EXPECT_EQ(out, HinWhitelistPath(data.path()) + "\n");
    // The same request now passes with no Control call or restart in between, so a changed file
    // takes effect on a running proxy.
    EXPECT_EQ(RawExchange(hin.proxy(), request).status, 200);
    // The host still matches but the port is 1, so this shows that the port is compared too and
    // that the earlier entries are gone.
    WriteHinWhitelist(data.path(), {"127.0.0.1:1"});
    EXPECT_EQ(RawExchange(hin.proxy(), request).status, 403);
    EXPECT_FALSE(hin.Requests("proxy").back()["forwarded"].boolean());
}

TEST(StandinNet, StopsWhenItsParentGoes) {
    // A shell starts the stand-in, naming itself as the parent to watch, reports
    // the stand-in's pid and ends: at once (most likely before the interpreter
    // has even started), or once the stand-in has written its first line.
    struct Case {
        const char* script;
        const char* extra;
        bool waitForReadyLine;
    } cases[] = {
        {"hin_standin.py", "", false},
        {"hin_standin.py", "", true},
        {"trustcenter_standin.py", " --root .", false},
        {"trustcenter_standin.py", " --root .", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + (c.waitForReadyLine ? ", after its first line" : ", at once"));
        TempDir dir;
        std::string start = "cd " + ShellQuote(dir.path()) + "; " + Python() + " " + PeersPath(c.script) +
                            " --parent-pid $$ --log l" + c.extra + " >ready 2>err </dev/null & echo $!";
        // The loop keeps the parent alive until the file has content, for at most 1200 rounds of
        // 0.05 s, about a minute.
        if (c.waitForReadyLine)
            start += "; i=0; while [ ! -s ready ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done";
        std::string out;
        ASSERT_EQ(RunCommand("sh -c " + ShellQuote(start), &out), 0);
        pid_t pid = pid_t(std::stoi(out));
        if (c.waitForReadyLine) {
            EXPECT_EQ(ReadFile(dir.file("ready")).substr(0, 1), "{") << ReadFile(dir.file("err"));
        }
        bool gone = WaitFor([&] { return ProcessGone(pid); }, std::chrono::seconds(30));
        EXPECT_TRUE(gone);
        if (!gone) kill(pid, SIGKILL);
    }
}

// --- Trust Center stand-in ----------------------------------------------------

TEST(TrustCenterStandinNet, SessionAndWriteOnTheirOwnEndpoints) {
    TrustCenterRoot root;
    TrustCenterStandin tc("{}", root.path());
    const std::string center = PathOf(tc.Url("center"));
    RawReply opened = RawPost(tc.port(), center, Call("kolvan.session.new", Str("kolvan") + Str("tamber") + Str("Velcrest")));
    ASSERT_EQ(opened.status, 200) << opened.body;
    std::string session = Member(opened.body, "session");
    EXPECT_EQ(Member(opened.body, "url"), tc.Url("url"));
    EXPECT_EQ(Member(opened.body, "url2"), tc.Url("url2"));

    const std::string write = PathOf(tc.Url("url"));
    RawReply written = RawPost(tc.port(), write, Call("kolvan.velcrest.write2", Str(session) + B64("<invoice>\xC3\xA9</invoice>")));
    EXPECT_EQ(written.status, 200);
    EXPECT_TRUE(Contains(written.body, "Rechnung angenommen")) << written.body;

    // Methods answer only at their own endpoint, and only with the right kinds.
    RawReply misplaced = RawPost(tc.port(), center, Call("kolvan.velcrest.write2", Str(session) + B64("x")));
    EXPECT_TRUE(Contains(misplaced.body, "<name>faultCode</name>")) << misplaced.body;
    // The document must arrive as base64; the same text as a string gives fault 2.
    RawReply plain = RawPost(tc.port(), write, Call("kolvan.velcrest.write2", Str(session) + Str("x")));
    EXPECT_TRUE(Contains(plain.body, "<int>2</int>")) << plain.body;

    RawPost(tc.port(), center, Call("kolvan.session.close", Str(session)));
    RawReply closed = RawPost(tc.port(), write, Call("kolvan.velcrest.write2", Str(session) + B64("x")));
    EXPECT_TRUE(Contains(closed.body, "<int>10</int>")) << closed.body;
    EXPECT_EQ(tc.State()["sessions"][session].str(), "closed");

    auto writes = tc.Requests("url");
    // Of the four write calls three went to this endpoint: the accepted one, the one with the
    // wrong kind and the one after the close, at index 2.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0]["rpc"]["method"].str(), "kolvan.velcrest.write2");
    EXPECT_EQ(writes[0]["document"].str(), "<invoice>\xC3\xA9</invoice>");
    EXPECT_TRUE(Contains(BodyBytes(writes[0]), Base64Encode("<invoice>\xC3\xA9</invoice>")));
    EXPECT_EQ(writes[0]["rpc"]["params"][1]["text"].str(), "<invoice>\xC3\xA9</invoice>");
    EXPECT_EQ(writes[0]["version"].str(), "HTTP/1.0");
    EXPECT_EQ(writes[2]["fault"][0].integer(), 10);
    EXPECT_EQ(tc.Requests("center")[0]["rpc"]["params"][2].str(), "Velcrest");
}

TEST(TrustCenterStandinNet, FaultsStatusesRawRepliesStallsAndCuts) {
    TrustCenterRoot root;
    TrustCenterStandin tc("{}", root.path());
    const std::string center = PathOf(tc.Url("center"));
    const std::string call = Call("kolvan.queryminversion");

    // The scripted fault answers one call, then the built-in record with minVer 0.0.0 is back. The
    // rules below have no "times" and hold until the next Control call replaces them.
    tc.Control(R"({"methods": {"kolvan.queryminversion": {"fault": [4, "x"], "times": 1}}})");
    RawReply fault = RawPost(tc.port(), center, call);
    EXPECT_TRUE(Contains(fault.body, "<int>4</int>") && Contains(fault.body, "<string>x</string>")) << fault.body;
    RawReply normal = RawPost(tc.port(), center, call);
    EXPECT_EQ(Member(normal.body, "minVer"), "0.0.0");

    tc.Control(R"({"methods": {"kolvan.queryminversion": {"status": 500, "body": "server trouble"}}})");
    RawReply error = RawPost(tc.port(), center, call);
    EXPECT_EQ(error.status, 500);
    EXPECT_EQ(error.body, "server trouble");

    tc.Control(R"({"methods": {"kolvan.queryminversion": {"raw": "<methodResponse>odd</methodResponse>"}}})");
    EXPECT_EQ(RawPost(tc.port(), center, call).body, "<methodResponse>odd</methodResponse>");

    tc.Control(R"({"methods": {"kolvan.queryminversion": {"value": {"minDate": "2014-01-01", "minVer": "4.2.3", "extra": "z"}}}})");
    RawReply three = RawPost(tc.port(), center, call);
    EXPECT_EQ(Member(three.body, "extra"), "z");

    tc.Control(R"({"methods": {"kolvan.queryminversion": {"cut": true}}})");
    RawReply cut = RawPost(tc.port(), center, call);
    // "Content-Length: " is 16 characters long, so the number starts at length + 16, and stoul
    // stops at the line end. A cut reply must announce more bytes than it delivers.
    size_t length = cut.head.find("Content-Length: ");
    ASSERT_NE(length, std::string::npos);
    EXPECT_LT(cut.body.size(), std::stoul(cut.head.substr(length + 16)));
    EXPECT_TRUE(cut.closed);

    tc.Control(R"({"methods": {"kolvan.queryminversion": {"stall_mid": 1}}})");
    auto start = std::chrono::steady_clock::now();
    RawReply slow = RawPost(tc.port(), center, call);
    // The stall lasts one second; 950 ms leaves a little room for timer differences. There is no
    // upper limit, so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_EQ(Member(slow.body, "minVer"), "0.0.0");

    // The reset removes the scripted replies but keeps the log. Index 0 is still the first fault,
    // 1 the normal answer after it and 2 the status 500.
    tc.Control(R"({"reset": true})");
    EXPECT_EQ(RawPost(tc.port(), center, call).status, 200);
    auto log = tc.Requests("center");
    EXPECT_EQ(log[0]["fault"][1].str(), "x");
    EXPECT_EQ(log[2]["status"].integer(), 500);
}

TEST(TrustCenterStandinNet, AnswersWaitForTheirZsrFilter) {
    TrustCenterRoot root;
    TrustCenterStandin tc(R"({"answers": {
        "Z123": [{"id": "a1", "document": "<answer n='1'/>"}, {"id": "a2.x", "document": "<b/>", "base64": true}],
        "Z999": [{"id": "b1", "document": "<c/>"}]}})",
                          root.path());
    const std::string answers = PathOf(tc.Url("url2"));
    // Returns the string values of a reply in order, so the comparisons below check the order of
    // the listing as well as its content.
    auto ids = [&](const std::string& call) {
        return Strings(RawPost(tc.port(), answers, call).body);
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(Call("kolvan.ombrane.enum2", Str("kolvan") + Str("tamber") + Str("Z123"))), (V{"a1", "a2.x"}));
    // Without the third parameter the answers of both groups are listed, three in all.
    EXPECT_EQ(ids(Call("kolvan.ombrane.enum", Str("kolvan") + Str("tamber"))), (V{"a1", "a2.x", "b1"}));

    // With false as the last parameter a read leaves the answer in the list, so it can be read
    // again. Its markup comes escaped inside a string, while an answer marked base64 comes as a
    // base64 element.
    RawReply read = RawPost(tc.port(), answers, Call("kolvan.ombrane.read", Str("kolvan") + Str("tamber") + Str("a1") + Bool(false)));
    EXPECT_TRUE(Contains(read.body, "<string>&lt;answer n='1'/&gt;</string>")) << read.body;
    RawReply asB64 = RawPost(tc.port(), answers, Call("kolvan.ombrane.read", Str("kolvan") + Str("tamber") + Str("a2.x") + Bool(false)));
    EXPECT_TRUE(Contains(asB64.body, "<base64>")) << asB64.body;
    // With true the read also confirms the answer. It then leaves the listing, appears under
    // "confirmed" in the state, and a further read gives fault 20.
    RawPost(tc.port(), answers, Call("kolvan.ombrane.read", Str("kolvan") + Str("tamber") + Str("a1") + Bool(true)));
    EXPECT_EQ(ids(Call("kolvan.ombrane.enum2", Str("kolvan") + Str("tamber") + Str("Z123"))), (V{"a2.x"}));
    EXPECT_EQ(tc.State()["confirmed"][0].str(), "a1");
    RawReply unknown = RawPost(tc.port(), answers, Call("kolvan.ombrane.read", Str("kolvan") + Str("tamber") + Str("a1") + Bool(false)));
    EXPECT_TRUE(Contains(unknown.body, "<int>20</int>"));
}

TEST(TrustCenterStandinNet, VersionQueriesAnswerTheirRecords) {
    TrustCenterRoot root;
    TrustCenterStandin tc(R"({"new_version": {"currentVersion": "201501011", "url": "http://x/kolvan.zip", "info": "neu"}})",
                          root.path());
    const std::string center = PathOf(tc.Url("center"));
    RawReply v = RawPost(tc.port(), center, Call("kolvan.querynewversion2", Str("linux") + Str("x86_64") + Str("201410131") + Str("FR")));
    EXPECT_EQ(Member(v.body, "currentVersion"), "201501011");
    EXPECT_EQ(Member(v.body, "info"), "neu");
    EXPECT_EQ(tc.Requests("center")[0]["rpc"]["params"][3].str(), "FR");
    // The given record replaces the built-in one as a whole: minVer is missing here and does not
    // fall back to 0.0.0.
    tc.Control(R"({"min_version": {"minDate": "2014-01-01"}})");
    RawReply min = RawPost(tc.port(), center, Call("kolvan.queryminversion"));
    EXPECT_EQ(Member(min.body, "minDate"), "2014-01-01");
    EXPECT_EQ(Member(min.body, "minVer"), "<missing>");
}

TEST(TrustCenterStandinNet, DownloadsComeFromTheRoot) {
    TrustCenterRoot root;
    TrustCenterStandin tc("{}", root.path());
    struct Case {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"/down/config/kolvan.xml", 200, "<config down=\"" + tc.Url("base") + "/down\"/>\n"},
        {"/down/schemas/kolvan.xsd", 200, "<xs:schema/>\n"},
        {"/down/schemas/invoice.xsd", 200, "<xs:schema id=\"invoice\"/>\n"},
        {"/down/transformers/crypt.xsl", 200, "<xsl:stylesheet/>\n"},
        {"/certs/tc1-main.crt", 200, "CERT\n"},
        {"/certs/tc1-main.key", 404, "not found\n"},
        {"/down/schemas/..%2Fkolvan.xml", 404, "not found\n"},
        {"/down/schemas/missing.xsd", 404, "not found\n"},
    };
    // The rows cover both sources of schemas: kolvan.xsd lies at the top of the root, invoice.xsd
    // in its schemas folder. The "..%2F" row would decode to a file that does exist, so its 404 is
    // not just a missing file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RawReply r = RawGet(tc.port(), c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // The override serves one request; the second GET gets the file again.
    tc.Control(R"({"paths": {"/down/config/kolvan.xml": {"status": 404, "times": 1}}})");
    EXPECT_EQ(RawGet(tc.port(), "/down/config/kolvan.xml").status, 404);
    EXPECT_EQ(RawGet(tc.port(), "/down/config/kolvan.xml").status, 200);
    EXPECT_EQ(tc.Requests("cert")[0]["file"].str(), "certs/tc1-main.crt");

    // Without make-package.py the package is a zip of schemas/ and transformers/.
    RawReply zip = RawGet(tc.port(), "/down/kv-schemas.zip");
    ASSERT_EQ(zip.status, 200);
    TempDir out;
    WriteFile(out.file("p.zip"), zip.body);
    std::string listing;
    // unzip -Z1 prints bare entry names, one per line, so the comparison fixes both content and
    // order. Files at the top of the root and the certificates must not be in the package.
    EXPECT_EQ(RunCommand("unzip -Z1 " + ShellQuote(out.file("p.zip")), &listing), 0);
    EXPECT_EQ(listing, "schemas/invoice.xsd\ntransformers/crypt.xsl\n");
}

TEST(TrustCenterStandinNet, PackageComesFromMakePackageWhenThere) {
    TrustCenterRoot root;
    // The script gets the path of the zip to write as its first argument. Its entry made.xsd
    // exists nowhere in the root, so finding it proves that the script built the package.
    WriteFile(root.dir.file("make-package.py"),
              "import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
              "    z.writestr('made.xsd', '<made/>')\n");
    TrustCenterStandin tc("{}", root.path());
    RawReply zip = RawGet(tc.port(), "/down/kv-schemas.zip");
    TempDir out;
    WriteFile(out.file("p.zip"), zip.body);
    std::string listing;
    EXPECT_EQ(RunCommand("unzip -Z1 " + ShellQuote(out.file("p.zip")), &listing), 0);
    EXPECT_EQ(listing, "made.xsd\n");
    EXPECT_EQ(tc.State()["package_source"].str(), "make-package.py");
}

TEST(TrustCenterStandinNet, DecryptsTheBlocksThatArrive) {
    TrustCenterRoot root;
    std::string certs = root.dir.file("certs");
    TempDir work;
    // ASSERT macros need a function that returns void, which this lambda is. A failure leaves only
    // the lambda, and the test goes on.
    auto makeCert = [&](const std::string& key, const std::string& crt) {
        ASSERT_EQ(RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kvtest -keyout " +
                             ShellQuote(key) + " -out " + ShellQuote(crt) + " 2>/dev/null"),
                  0);
    };
    makeCert(certs + "/tc1-main.key", certs + "/tc1-main.crt");
    makeCert(work.file("other.key"), work.file("other.crt"));
    WriteFile(work.file("plain.txt"), "Content-Type: application/octet-stream\n\n/pid:secret 42\n");
    // Encrypts the sample for the given certificate and returns it as base64 text. As it returns a
    // value, it can only use EXPECT.
    auto block = [&](const std::string& crt) {
        std::string b64;
        EXPECT_EQ(RunCommand("openssl smime -encrypt -des3 -binary -outform DER -in " + ShellQuote(work.file("plain.txt")) +
                                 " " + ShellQuote(crt) + " | openssl base64",
                             &b64),
                  0);
        return b64;
    };
    // The plain element holds ordinary text and must not be taken for a block, so two results are
    // expected from three elements.
    std::string doc = "<invoice><enc>" + block(certs + "/tc1-main.crt") + "</enc><enc>" +
                      block(work.file("other.crt")) + "</enc><plain>no block here</plain></invoice>";

    // With the session check off, the made-up session "any" is accepted and no session has to be
    // opened first.
    TrustCenterStandin tc("{\"check_session\": false}", root.path());
    RawReply r = RawPost(tc.port(), PathOf(tc.Url("url")), Call("kolvan.velcrest.write2", Str("any") + B64(doc)));
    EXPECT_EQ(r.status, 200);
    auto writes = tc.Requests("url");
    ASSERT_EQ(writes.size(), 1u);
    const Json& got = writes[0]["decrypted"];
    // Results follow the order in the document. The first names the certificate by its file name
    // and gives the payload without the Content-Type header and blank line; the second has no
    // matching key, so its recipient is null.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["recipient"].str(), "tc1-main");
    EXPECT_EQ(got[0]["payload"].str(), "/pid:secret 42\n");
    EXPECT_TRUE(got[1]["recipient"].isNull());
}

TEST(TrustCenterStandinNet, ServesTheProjectFixtures) {
    if (!FileExists(FixturePath("trustcenter/kolvan.xml"))) GTEST_SKIP() << "no Trust Center fixtures yet";
    TrustCenterStandin tc;
    RawReply config = RawGet(tc.port(), "/down/config/kolvan.xml");
    EXPECT_EQ(config.status, 200);
    // The fixtures' content is free to change, so only the presence of some markup is checked.
    EXPECT_TRUE(Contains(config.body, "<"));
    EXPECT_EQ(RawGet(tc.port(), "/down/schemas/kolvan.xsd").status, 200);
    RawReply zip = RawGet(tc.port(), "/down/kv-schemas.zip");
    ASSERT_EQ(zip.status, 200);
    TempDir out;
    WriteFile(out.file("p.zip"), zip.body);
    // unzip -t reads every entry and checks its CRC, so a truncated or damaged package gives a
    // nonzero exit code.
    EXPECT_EQ(RunCommand("unzip -tq " + ShellQuote(out.file("p.zip")) + " >/dev/null"), 0);
}
