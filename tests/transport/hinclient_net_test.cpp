// The HIN client against the HIN client stand-in: locating and starting it
// through its tool, its status and logins, authenticating a login, and the
// whitelist of secure hosts.
#include "transport/HinClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HinSetup.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

using dorvel::kolvan::HinClient;
using namespace kvtest;

namespace {

// Short waits, so that the loops of two minutes run in a moment.
HinClient::Waits Quick(int startPolls = 3, int authPolls = 5) {
    HinClient::Waits w;
    w.start_polls = startPolls;
    w.start_interval = std::chrono::milliseconds(20);
    w.auth_polls = authPolls;
    w.auth_interval = std::chrono::milliseconds(20);
    return w;
}

// The arguments of every run of the tool, one text per run.
// The tool is started in the background, so its runs may be logged later: waits
// for at least `expected` of them.
std::vector<std::string> ToolRuns(const HinStandin& hin, size_t expected = 0) {
    std::vector<Json> log;
    WaitFor([&] {
        log = hin.Requests("tool");
        return log.size() >= expected;
    });
    std::vector<std::string> runs;
    for (const Json& r : log) {
        std::string argv;
        for (const Json& a : r["argv"].items()) argv += (argv.empty() ? "" : " ") + a.str();
        runs.push_back(argv);
    }
    return runs;
}

// "GET /clientapi/status" and so on for each request to the interface.
std::vector<std::string> ApiRequests(const HinStandin& hin) {
    std::vector<std::string> out;
    for (const Json& r : hin.Requests("api")) out.push_back(r["method"].str() + " " + r["target"].str());
    return out;
}

std::string Port(const HinStandin& hin) { return std::to_string(hin.api()); }

}  // namespace

// --- locating and starting ------------------------------------------------------

TEST(HinClientNet, LoadReadsTheInterfacePortFromTheTool) {
    struct Case {
        const char* output;  // "@" stands for the interface's port
        bool found;
        const char* logged;  // in the diagnostic log
    };
    const Case cases[] = {
        {"@\n", true, "[HinClient::Load][real api port="},
        {" @", true, "[HinClient::Load][real api port="},    // blank before the digits
        {"@x", true, "[HinClient::Load][real api port="},    // text after the digits
        {"", false, "[HinClient::Load][pipe content has incorrect size=#, expected 1 < n < 7 ]"},
        {"@\n\n\n", false, "[HinClient::Load][pipe content has incorrect size=#, expected 1 < n < 7 ]"},
        {"x\n", false, "[HinClient::Load][real api port coudn't parsed from pipe content]"},
        {"70000\n", false, "[HinClient::Load][real api port coudn't parsed from pipe content]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        HinSetup setup;
        std::string output = c.output;
        if (size_t at = output.find('@'); at != std::string::npos) output.replace(at, 1, Port(setup.hin));
        setup.hin.Control("{\"tool_output\": " + JsonQuote(output) + "}");
        std::string logged = c.logged;
        if (size_t at = logged.find('#'); at != std::string::npos)
            logged.replace(at, 1, std::to_string(output.size()));
        LogCapture log;
        HinClient client(Quick());
        EXPECT_TRUE(log.Contains(logged)) << log.Text();
        // A found interface answers the next Load at once; a failed Load asks the
        // tool again.
        EXPECT_EQ(client.Load(), c.found);
        const size_t runs = c.found ? 1u : 2u;
        EXPECT_EQ(ToolRuns(setup.hin, runs).size(), runs);
        EXPECT_EQ(client.GetVersion(), c.found ? "HIN Client V1.4.2" : "");
    }
}

TEST(HinClientNet, LoadStartsASleepingClientAndWaitsForIt) {
    HinSetup setup(R"({"tool_start_delay": 0.2})", {"--dormant"});
    // Polls enough for a tool that starts slowly on a busy machine: they end as
    // soon as the interface listens.
    HinClient client(Quick(3000));
    EXPECT_EQ(ToolRuns(setup.hin), (std::vector<std::string>{"-clientapiport", ""}));
    EXPECT_TRUE(client.Load());
    EXPECT_EQ(client.GetLogins(), (std::vector<std::string>{"kvtest1", "kvtest2"}));
}

TEST(HinClientNet, LoadStartsTwiceThenGivesUp) {
    HinSetup setup(R"({"tool_start": "nothing"})", {"--dormant"});
    LogCapture log;
    auto started = std::chrono::steady_clock::now();
    HinClient client(Quick(3));
    // Quick waits, not the two minutes of each of the product's.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(ToolRuns(setup.hin, 3), (std::vector<std::string>{"-clientapiport", "", ""}));
    EXPECT_TRUE(log.Contains("[HinClient::Load][return rc=false]"));
    EXPECT_TRUE(log.Contains("[HinClient::startDetached][hinclientinfo]"));

    // Still usable: once the HIN client runs, the next Load finds it.
    setup.hin.Control(R"({"listening": true})");
    EXPECT_TRUE(client.Load());
    EXPECT_TRUE(client.HasConnection());
}

TEST(HinClientNet, LoadWithoutTheToolAnswersFalseAtOnce) {
    HinSetup setup;
    std::unique_ptr<HinClient> client;
    {
        ScopedEnv noTool("PATH", "/nonexistent");
        auto started = std::chrono::steady_clock::now();
        client = std::make_unique<HinClient>(Quick());
        EXPECT_FALSE(client->Load());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    }
    EXPECT_TRUE(ToolRuns(setup.hin).empty());
    EXPECT_TRUE(client->Load());
}

// What the last look found: a client that answers, none to be found (no tool),
// one whose interface does not answer on the port its tool names. Locate
// looks again without starting the client.
TEST(HinClientNet, PresenceTellsWhatTheLastLookFound) {
    using dorvel::kolvan::ClientPresence;
    {
        HinSetup setup;
        HinClient client(Quick());
        EXPECT_EQ(client.LastPresence(), ClientPresence::kRunning);
        EXPECT_EQ(client.Locate(), ClientPresence::kRunning);
    }
    {
        HinSetup setup;
        ScopedEnv noTool("PATH", "/nonexistent");
        HinClient client(Quick());
        EXPECT_EQ(client.LastPresence(), ClientPresence::kNotFound);
        EXPECT_EQ(client.Locate(), ClientPresence::kNotFound);
    }
    HinSetup setup(R"({"tool_start": "nothing"})", {"--dormant"});
    HinClient client(Quick());
    EXPECT_EQ(client.LastPresence(), ClientPresence::kNotAnswering);
    const size_t runs = ToolRuns(setup.hin, 3).size();
    EXPECT_EQ(client.Locate(), ClientPresence::kNotAnswering);
    // Asked for the port once more, not started.
    EXPECT_EQ(ToolRuns(setup.hin, runs + 1), (std::vector<std::string>{"-clientapiport", "", "", "-clientapiport"}));
    setup.hin.Control(R"({"listening": true})");
    EXPECT_EQ(client.Locate(), ClientPresence::kRunning);
    EXPECT_EQ(client.LastPresence(), ClientPresence::kRunning);
}

// An interface whose every exchange takes long to fail (here half a second,
// then 503) keeps Load no longer than its polls' time and a quarter more,
// not for the exchanges' time on top of each poll.
TEST(HinClientNet, LoadEndsWhenItsTimeIsOverThoughEachExchangeIsSlow) {
    HinSetup setup(R"({"paths": {"/clientapi/status": {"stall": 0.5, "status": 503}}})");
    const auto started = std::chrono::steady_clock::now();
    HinClient client(Quick(50));  // 2 x 50 polls of 20 ms: 2 s; with each exchange, 52 s
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(client.LastPresence(), dorvel::kolvan::ClientPresence::kNotAnswering);
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(ToolRuns(setup.hin, 3), (std::vector<std::string>{"-clientapiport", "", ""}));
}

// --- status, logins ---------------------------------------------------------------

TEST(HinClientNet, StatusReadings) {
    struct Case {
        const char* knobs;
        const char* version;
        int port;  // -1: the stand-in's real proxy port
        bool connected;
    };
    const Case cases[] = {
        {R"({})", "HIN Client V1.4.2", -1, true},
        {R"({"version": "2.0 beta", "connected": false})", "HIN Client V2.0 beta", -1, false},
        {R"({"omit": ["httpPort", "version", "connected"]})", "", 5016, false},
        {R"({"http_port": " 4711 x"})", "HIN Client V1.4.2", 4711, true},
        {R"({"http_port": "abc"})", "HIN Client V1.4.2", 5016, true},
        {R"({"http_port": "0"})", "HIN Client V1.4.2", 5016, true},
        {R"({"http_port": "70000"})", "HIN Client V1.4.2", 5016, true},
        {R"({"http_port": ""})", "HIN Client V1.4.2", 5016, true},
        {R"({"paths": {"/clientapi/status": {"status": 500, "body": "<version>9</version>"}}})", "",
         5016, false},
    };
    HinSetup setup;
    HinClient client(Quick());
    EXPECT_EQ(client.GetProxyHost(), "127.0.0.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knobs);
        std::string knobs = c.knobs;
        knobs.insert(1, knobs.size() > 2 ? "\"reset\": true, " : "\"reset\": true");
        setup.hin.Control(knobs);
        EXPECT_EQ(client.GetVersion(), c.version);
        EXPECT_EQ(client.GetProxyPort(), c.port < 0 ? setup.hin.proxy() : c.port);
        EXPECT_EQ(client.HasConnection(), c.connected);
    }
}

TEST(HinClientNet, LoginsInTheClientsOrder) {
    HinSetup setup(R"({"identities": ["zeta", "alpha", "mid"]})");
    HinClient client(Quick());
    EXPECT_EQ(client.GetLogins(), (std::vector<std::string>{"zeta", "alpha", "mid"}));

    // The list ends at an opening tag without closing tag.
    setup.hin.Control(R"({"paths": {"/clientapi/identities": {"body": "<name>a</name><name>b<name>c</name>"}}})");
    // The next search starts behind the previous opening tag.
    EXPECT_EQ(client.GetLogins(), (std::vector<std::string>{"a", "b<name>c", "c"}));
    setup.hin.Control(R"({"paths": {"/clientapi/identities": {"body": "<name>a</name><name>b"}}})");
    EXPECT_EQ(client.GetLogins(), (std::vector<std::string>{"a"}));
    setup.hin.Control(R"({"paths": {"/clientapi/identities": {"status": 404, "body": "<name>a</name>"}}})");
    EXPECT_TRUE(client.GetLogins().empty());
}

// --- authentication -------------------------------------------------------------

TEST(HinClientNet, StartCutsTheLoginAndWaitsUntilItIsAuthenticated) {
    struct Case {
        const char* login;
        const char* form;  // the body posted
    };
    const Case cases[] = {
        {"kvtest1", "name=kvtest1&authenticate=true"},
        {"kvtest2 (Dr. med. Muster)", "name=kvtest2&authenticate=true"},
        {"kvtest1(Praxis am See) x", "name=kvtest1%28Praxis&authenticate=true"},  // the blank comes first
        {"kvtest2(Praxis)", "name=kvtest2&authenticate=true"},
        {"dr.a-b_c", "name=dr.a-b_c&authenticate=true"},
        // Form-encoded; the stand-in decodes it back to the login.
        {"a+b=c;\xC3\xA4", "name=a%2Bb%3Dc%3B%C3%A4&authenticate=true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        HinSetup setup(R"({"auth_after": 2, "accept_unknown": true})");
        HinClient client(Quick());
        const size_t before = setup.hin.Requests("api").size();
        EXPECT_TRUE(client.Start(c.login));
        std::vector<Json> api = setup.hin.Requests("api");
        std::vector<std::string> seen;
        for (size_t i = before; i < api.size(); ++i)
            seen.push_back(api[i]["method"].str() + " " + api[i]["target"].str());
        EXPECT_EQ(seen, (std::vector<std::string>{
                            "GET /clientapi/active_identity", "POST /clientapi/active_identity",
                            "GET /clientapi/active_identity", "GET /clientapi/active_identity",
                            "GET /clientapi/active_identity"}));
        const Json& post = api[before + 1];
        EXPECT_EQ(BodyBytes(post), c.form);
        for (const Json& h : post["headers"].items()) EXPECT_NE(h[0].str(), "Content-Type");
    }
}

TEST(HinClientNet, AnAuthenticatedLoginNeedsOneGetAndNoPost) {
    HinSetup setup(R"({"active": "kvtest1", "authenticated": true})");
    HinClient client(Quick());
    const size_t before = ApiRequests(setup.hin).size();
    EXPECT_TRUE(client.Start("kvtest1 (Dr. Muster)"));
    std::vector<std::string> api = ApiRequests(setup.hin);
    EXPECT_EQ(std::vector<std::string>(api.begin() + long(before), api.end()),
              std::vector<std::string>{"GET /clientapi/active_identity"});

    // Another login that is authenticated does not count for this one.
    setup.hin.Control(R"({"active": "kvtest2"})");
    EXPECT_TRUE(client.Start("kvtest1"));
    EXPECT_EQ(ApiRequests(setup.hin).back(), "GET /clientapi/active_identity");
    EXPECT_EQ(setup.hin.Requests("api")[before + 2]["method"].str(), "POST");
}

TEST(HinClientNet, StartFailures) {
    struct Case {
        const char* name;
        const char* knobs;
        std::string login;
        std::vector<std::string> requests;
    };
    const std::string get = "GET /clientapi/active_identity", post = "POST /clientapi/active_identity";
    const Case cases[] = {
        {"never authenticated", R"({"never_auth": true})", "kvtest1", {get, post, get, get, get}},
        {"unknown login", R"({})", "nobody", {get, post}},
        {"interface fails", R"({"paths": {"/clientapi/active_identity": {"status": 500}}})", "kvtest1",
         {get}},
        // A form that would not fit in 127 characters is refused, never cut.
        {"login too long", R"({"accept_unknown": true})", std::string(105, 'k'), {get}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HinSetup setup(c.knobs);
        HinClient client(Quick(3, 3));
        const size_t before = ApiRequests(setup.hin).size();
        EXPECT_FALSE(client.Start(c.login));
        std::vector<std::string> api = ApiRequests(setup.hin);
        EXPECT_EQ(std::vector<std::string>(api.begin() + long(before), api.end()), c.requests);
    }
    // The longest login that fits goes out whole.
    HinSetup setup(R"({"accept_unknown": true})");
    HinClient client(Quick(3, 3));
    EXPECT_TRUE(client.Start(std::string(104, 'k')));
    EXPECT_EQ(BodyBytes(setup.hin.Requests("api").end()[-2]), "name=" + std::string(104, 'k') + "&authenticate=true");
}

TEST(HinClientNet, AbortFromAnotherThreadEndsTheWait) {
    HinSetup setup(R"({"never_auth": true})");
    HinClient client(Quick(3, 100000));
    // An abort while nothing waits is forgotten by the next Start.
    client.AbortStart();
    setup.hin.Control(R"({"never_auth": false})");
    EXPECT_TRUE(client.Start("kvtest1"));

    setup.hin.Control(R"({"never_auth": true})");
    std::atomic<bool> done{false};
    bool result = true;
    const size_t before = ApiRequests(setup.hin).size();
    std::thread waiter([&] {
        result = client.Start("kvtest2");
        done = true;
    });
    // Abort once the wait for the authentication runs: its login posted and
    // polled for at least once.
    EXPECT_TRUE(WaitFor([&] {
        std::vector<std::string> api = ApiRequests(setup.hin);
        return api.size() >= before + 3 && api[before + 1] == "POST /clientapi/active_identity";
    }));
    EXPECT_FALSE(done.load());
    const auto aborted = std::chrono::steady_clock::now();
    client.AbortStart();
    waiter.join();
    EXPECT_FALSE(result);
    // The wait would last 100000 polls; it ends at the next one.
    EXPECT_LT(std::chrono::steady_clock::now() - aborted, std::chrono::seconds(30));
}

// --- whitelist --------------------------------------------------------------------

TEST(HinClientNet, WhitelistDecidesWhichHostsAreSecure) {
    HinSetup setup;
    ScopedEnv noTool("PATH", "/nonexistent");
    HinClient client(Quick());
    EXPECT_EQ(client.get_whitelist_path().ToString(), setup.WhitelistPath());

    const std::vector<std::string> urls = {
        "http://a.example.ch/x", "http://A.B.EXAMPLE.CH", "http://example.ch/", "http://exact.org/p"};
    // No file: nothing is secure.
    for (const std::string& url : urls) EXPECT_FALSE(client.IsUrlSecure(url)) << url;

    setup.WhitelistText(
              "*.example.ch\n"
              "exact.org/\n"
              "  Ported.NET:8443  \n"
              "big.ch:99999\n"
              "\tcrlf.ch \r\n"
              "\n"
              "   \n"
              "*.last.ch");  // no line feed at the end
    struct Case {
        const char* url;
        bool secure;
    };
    const Case cases[] = {
        {"http://a.example.ch/x", true},
        {"http://A.B.EXAMPLE.CH", true},
        {"http://example.ch/", false},  // the bare domain is no suffix match
        {"http://xexample.ch/", false},
        {"http://exact.org/p", true},
        {"http://EXACT.org?q=1", true},
        {"http://sub.exact.org/", false},
        // An entry is the whole host, never a prefix of another.
        {"http://exact.org.evil.com/", false},
        {"http://exact.orgx/", false},
        {"http://ported.net:8443/path", true},
        {"http://ported.net/", false},
        {"http://ported.net:443/", false},
        {"http://crlf.ch/", true},
        {"http://z.last.ch/", true},
        // The host that the request goes to decides, whatever else the URL holds.
        {"http://evil.com#.example.ch/", false},
        {"http://a.example.ch@evil.com/", false},
        {"http://user:pw@a.example.ch/", true},
        {"http://a.example.ch:99999/", false},
        {"http://big.ch:99999/", false},  // the entry's own port is out of range too
        {"a.example.ch/x", false},  // no scheme, no host
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(client.IsUrlSecure(c.url), c.secure) << c.url;

    // The file is read anew at each call.
    setup.WhitelistText("ExAmple.CH\r\n");
    EXPECT_TRUE(client.IsUrlSecure("http://example.ch/"));
    EXPECT_FALSE(client.IsUrlSecure("http://a.example.ch/x"));
}
