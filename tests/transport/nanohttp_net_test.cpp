// The HTTP/1.0 layer against the scripted raw-socket peer, through the layer's
// test seam (its entry points are hidden inside the shared library).
#include "transport/contrib/nanohttp/NanoHttpTestSeam.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/HttpPeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

using namespace kvtest;

namespace {

using namespace kvtest::script;

const dorvel::kolvan::testseam::NanoHttpEntryPoints& nano = dorvel::kolvan::testseam::NanoHttpForTests();

std::string WithPort(std::string text, int port) {
    const std::string key = "{port}";
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), std::to_string(port));
    return text;
}

struct Outcome {
    bool opened = false;
    int status = -1;
    int version = -1;
    long contentLength = -2;
    std::string body;
    int end = 1;  // last read: 0 for the end of the body, -1 for a cut reply
    std::optional<std::string> contentType, mime, encoding, auth, location, redirect;
};

std::optional<std::string> Opt(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

Outcome Exchange(const std::string& url, const xmlNanoHTTPSettings* settings,
                 const char* method = nullptr, const std::string* input = nullptr,
                 const char* headers = nullptr, const char* typeIn = nullptr) {
    Outcome o;
    char* type = const_cast<char*>(typeIn);
    char* redir = nullptr;
    void* ctx = nano.MethodRedir(url.c_str(), method, input ? input->data() : nullptr, &type,
                                       &redir, headers, input ? int(input->size()) : 0, settings);
    if (!ctx) {
        EXPECT_EQ(type, typeIn);
        return o;
    }
    o.opened = true;
    o.status = nano.ReturnCode(ctx);
    o.version = nano.ReplyVersion(ctx);
    o.contentLength = nano.ContentLength(ctx);
    o.mime = Opt(nano.MimeType(ctx));
    o.encoding = Opt(nano.Encoding(ctx));
    o.auth = Opt(nano.AuthHeader(ctx));
    o.location = Opt(nano.Redir(ctx));
    char buf[1000];
    int n;
    while ((n = nano.Read(ctx, buf, int(sizeof buf))) > 0) o.body.append(buf, size_t(n));
    o.end = n;
    o.contentType = Opt(type);
    o.redirect = Opt(redir);
    std::free(type);
    std::free(redir);
    nano.Close(ctx);
    return o;
}

xmlNanoHTTPSettings Direct(unsigned timeout = 60) { return {nullptr, 0, timeout, nullptr, nullptr, nullptr, nullptr, 0}; }

// A redirect check that records the targets it was asked about and accepts
// those that contain `accept`.
struct RecordingCheck {
    std::string accept;
    std::vector<std::string> asked;
    static int Check(void* context, const char* target) {
        auto* self = static_cast<RecordingCheck*>(context);
        self->asked.push_back(target);
        return std::string(target).find(self->accept) != std::string::npos ? 1 : 0;
    }
};

// The layer's default proxy: host and port.
std::pair<std::string, int> DefaultProxy() {
    std::pair<std::string, int> proxy;
    nano.DefaultProxy(proxy.first, proxy.second);
    return proxy;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Every test starts without a proxy from the environment.
class NanoHttp : public ::testing::Test {
protected:
    void SetUp() override { nano.Cleanup(); }
    void TearDown() override { nano.Cleanup(); }
    ScopedEnv proxyLower_{"http_proxy", nullptr};
    ScopedEnv proxyUpper_{"HTTP_PROXY", nullptr};
    ScopedEnv noProxy_{"no_proxy", nullptr};
    LogCapture log_;
};

TEST_F(NanoHttp, StatusLines) {
    struct Case {
        const char* line;
        int status;
        int version;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200, 11},
        {"HTTP/2 404 Not Found", 404, 20},
        {"HTTP/1.12 201 Created", 201, 11},
        {"HTTP/1. 202 Accepted", 202, 1},
        {"HTTP/1.0\t503\tBusy", 503, 10},
        {"HTTP/1.0 204", 204, 10},
        {"HTTP/1.0 200x OK", 0, 0},
        {"HTTP/1.0200 OK", 0, 0},
        {"http/1.0 200 OK", 0, 0},
        {"Server: no status line", 0, 0},
    };
    std::vector<std::vector<std::string>> replies;
    for (const Case& c : cases) replies.push_back({Send(std::string(c.line) + "\r\n\r\n")});
    HttpScriptPeer peer(Connections(replies, false));
    auto settings = Direct();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Outcome o = Exchange(peer.Url("/"), &settings);
        ASSERT_TRUE(o.opened);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.version, c.version);
        EXPECT_EQ(o.end, 0);
    }
}

TEST_F(NanoHttp, HeadFields) {
    struct Case {
        std::string reply;
        int status;
        std::optional<std::string> contentType, mime, encoding, auth, location;
        long contentLength;
        std::string body;
    } cases[] = {
        {"HTTP/1.0 401 Unauthorized\r\nCONTENT-TYPE:\t text/html; charset=ISO-8859-1\r\n"
         "ContentType: text/plain\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 4\r\n\r\nbody",
         401, "text/html; charset=ISO-8859-1", "text/html", "ISO-8859-1", "Basic realm=\"x\"",
         std::nullopt, 4, "body"},
        {"HTTP/1.0 407 Proxy\r\ncontenttype: text/plain;charset=UTF-8\r\nProxy-Authenticate: Digest\r\n\r\n",
         407, "text/plain;charset=UTF-8", "text/plain", "UTF-8", "Digest", std::nullopt, -1, ""},
        // A location outside 300 to 399 is reported, not followed; a relative one
        // keeps the sender's port.
        {"HTTP/1.0 201 Created\r\nLocation:  /new/item\r\n\r\n", 201, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, "http://127.0.0.1:{port}/new/item", -1, ""},
        // A head line is cut at 4095 characters; the rest is read as the next line.
        {"HTTP/1.0 200 OK\r\nX-Long: " + std::string(4095 - 8, 'a') + "Content-Length: 2\r\n\r\nabcdef",
         200, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2, "ab"},
    };
    std::vector<std::vector<std::string>> replies;
    for (const Case& c : cases) replies.push_back({Send(c.reply)});
    HttpScriptPeer peer(Connections(replies, false));
    auto settings = Direct();
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        Outcome o = Exchange(peer.Url("/"), &settings);
        ASSERT_TRUE(o.opened);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.contentType, c.contentType);
        EXPECT_EQ(o.mime, c.mime);
        EXPECT_EQ(o.encoding, c.encoding);
        EXPECT_EQ(o.auth, c.auth);
        EXPECT_EQ(o.location, c.location ? std::optional(WithPort(*c.location, peer.port())) : std::nullopt);
        EXPECT_FALSE(o.redirect);
        EXPECT_EQ(o.contentLength, c.contentLength);
        EXPECT_EQ(o.body, c.body);
        EXPECT_EQ(o.end, 0);
    }
}

TEST_F(NanoHttp, RequestHead) {
    HttpScriptPeer peer(Connections({{Send("HTTP/1.0 200 OK\r\n\r\n")}}));
    const std::string empty, binary("a\0c", 3);
    auto direct = Direct();
    xmlNanoHTTPSettings proxied{"127.0.0.1", peer.port(), 60, nullptr, nullptr, nullptr, nullptr, 0};
    struct Case {
        std::string url;
        const xmlNanoHTTPSettings* settings;
        const char* method;
        const std::string* input;
        const char* headers;
        const char* type;
        std::string head;
    } cases[] = {
        {peer.Url("/a?b=1&c=%20"), &direct, nullptr, nullptr, nullptr, nullptr,
         "GET /a?b=1&c=%20 HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n"},
        // An empty input still announces its length.
        {peer.Url(""), &direct, "POST", &empty, nullptr, nullptr,
         "POST / HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n\r\n"},
        {peer.Url("/p"), &direct, "PUT", &binary, "Accept: */*\r\nX-B: 2\r\n", "text/xml",
         "PUT /p HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\nContent-Type: text/xml\r\nAccept: */*\r\n"
         "X-B: 2\r\nContent-Length: 3\r\n\r\n"},
        // Through a proxy the target is the absolute URL.
        {"http://example.invalid/x?y", &proxied, nullptr, nullptr, nullptr, nullptr,
         "GET http://example.invalid/x?y HTTP/1.0\r\nHost: example.invalid\r\n\r\n"},
        {"http://example.invalid:8080/x", &proxied, "POST", &binary, nullptr, nullptr,
         "POST http://example.invalid:8080/x HTTP/1.0\r\nHost: example.invalid:8080\r\n"
         "Content-Length: 3\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Outcome o = Exchange(c.url, c.settings, c.method, c.input, c.headers, c.type);
        ASSERT_TRUE(o.opened);
        EXPECT_EQ(o.status, 200);
        PeerRequest r;
        ASSERT_TRUE(peer.NextRequest(r));
        EXPECT_EQ(r.head, WithPort(c.head, peer.port()));
        EXPECT_EQ(r.body, c.input ? *c.input : std::string());
    }
}

TEST_F(NanoHttp, RedirectsUpToTen) {
    for (int redirects : {10, 11}) {
        SCOPED_TRACE(redirects);
        // Odd hops name the target in full, even ones relative to the sender.
        std::vector<std::vector<std::string>> replies;
        for (int i = 1; i <= redirects; ++i) {
            std::string target = (i % 2 ? "http://127.0.0.1:{port}" : "") + std::string("/r") + std::to_string(i);
            replies.push_back({Send("HTTP/1.0 30" + std::to_string(1 + i % 3) + " Moved\r\nLocation: " +
                                    target + "\r\nContent-Length: 5\r\n\r\nmoved")});
        }
        replies.push_back({Send("HTTP/1.0 200 OK\r\n\r\ndone")});
        HttpScriptPeer peer(Connections(replies, false));
        log_.Clear();
        auto settings = Direct();
        Outcome o = Exchange(peer.Url("/"), &settings, "GET", nullptr, "X-Kept: 1\r\n");

        std::vector<PeerRequest> requests = peer.Requests();
        ASSERT_EQ(requests.size(), 11u);
        for (size_t i = 0; i < requests.size(); ++i) {
            std::string path = i ? "/r" + std::to_string(i) : "/";
            EXPECT_EQ(requests[i].RequestLine(), "GET " + path + " HTTP/1.0");
            EXPECT_EQ(requests[i].Headers("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(peer.port())});
            EXPECT_EQ(requests[i].Headers("X-Kept"), std::vector<std::string>{"1"});
        }
        if (redirects == 10) {
            ASSERT_TRUE(o.opened);
            EXPECT_EQ(o.status, 200);
            EXPECT_EQ(o.body, "done");
            EXPECT_EQ(o.redirect, WithPort("http://127.0.0.1:{port}/r10", peer.port()));
        } else {
            EXPECT_FALSE(o.opened);
            EXPECT_TRUE(log_.Contains("[__xmlIOErr][a=10][b=0][c=too many redirects]"));
        }
    }
}

TEST_F(NanoHttp, OnlyAGetIsRedirectedAndOnlyWhereTheCheckLets) {
    const std::string moved = "HTTP/1.0 30{code} Moved\r\nLocation: {target}\r\nContent-Length: 5\r\n\r\nmoved";
    struct Case {
        const char* name;
        const char* method;  // null: GET
        int code;            // 302 or 307
        const char* target;  // "{port}": the peer's port
        bool check;          // the exchange carries a RecordingCheck accepting "/ok"
        bool followed;
        const char* logged;  // the error line's text before the target
    } cases[] = {
        {"POST 307", "POST", 7, "http://127.0.0.1:{port}/ok", false, false, "redirect of a POST refused: "},
        {"POST 302", "POST", 2, "http://127.0.0.1:{port}/ok", false, false, "redirect of a POST refused: "},
        {"POST 307 with an accepting check", "POST", 7, "http://127.0.0.1:{port}/ok", true, false,
         "redirect of a POST refused: "},
        {"PUT 302", "PUT", 2, "/ok", false, false, "redirect of a PUT refused: "},
        {"GET without check", nullptr, 2, "http://127.0.0.1:{port}/ok", false, true, nullptr},
        {"GET 302 accepted", "GET", 2, "http://127.0.0.1:{port}/ok", true, true, nullptr},
        {"GET 307 accepted, relative", "GET", 7, "/ok", true, true, nullptr},
        {"GET 302 refused", "GET", 2, "http://127.0.0.1:{port}/no", true, false,
         "redirect to a host that is not secure refused: "},
        {"GET 307 refused", "GET", 7, "http://127.0.0.1:{port}/no", true, false,
         "redirect to a host that is not secure refused: "},
        // The record names the target without its user information.
        {"GET refused with user information", "GET", 2, "http://u:secret@127.0.0.1:{port}/no", true, false,
         "redirect to a host that is not secure refused: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string first = moved;
        first.replace(first.find("{code}"), 6, std::to_string(c.code));
        first.replace(first.find("{target}"), 8, c.target);
        HttpScriptPeer peer(Connections({{Send(first)}, {Send("HTTP/1.0 200 OK\r\n\r\narrived")}}, false));
        const std::string target = WithPort(c.target[0] == '/' ? std::string("http://127.0.0.1:{port}") + c.target
                                                               : std::string(c.target),
                                            peer.port());
        RecordingCheck check{"/ok", {}};
        auto settings = Direct();
        if (c.check) {
            settings.redirectCheck = &RecordingCheck::Check;
            settings.redirectContext = &check;
        }
        log_.Clear();
        const std::string body = "session and invoice";
        Outcome o = Exchange(peer.Url("/start"), &settings, c.method,
                             c.method && std::string(c.method) != "GET" ? &body : nullptr);
        std::vector<PeerRequest> requests = peer.Requests();
        EXPECT_EQ(o.opened, c.followed);
        if (c.followed) {
            EXPECT_EQ(o.body, "arrived");
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1].RequestLine(), "GET /ok HTTP/1.0");
        } else {
            // Nothing went to the target; the record names it.
            EXPECT_EQ(requests.size(), 1u);
            std::string shown = target;
            if (shown.find("u:secret@") != std::string::npos) shown.erase(shown.find("u:secret@"), 9);
            EXPECT_TRUE(log_.Contains(std::string("[__xmlIOErr][a=10][b=0][c=") + c.logged + shown + "]\n"))
                << log_.Text();
            EXPECT_FALSE(log_.Contains("secret")) << log_.Text();
        }
        // The check is asked about a GET's targets only, as they will be requested.
        const bool asked = c.check && (!c.method || std::string(c.method) == "GET");
        EXPECT_EQ(check.asked, asked ? std::vector<std::string>{target} : std::vector<std::string>{});
    }

    // Each hop is checked: the second one leads off.
    HttpScriptPeer peer(Connections({{Send("HTTP/1.0 302 Found\r\nLocation: /ok/1\r\n\r\n")},
                                     {Send("HTTP/1.0 307 Moved\r\nLocation: /no/2\r\n\r\n")},
                                     {Send("HTTP/1.0 200 OK\r\n\r\nnever")}},
                                    false));
    RecordingCheck check{"/ok", {}};
    auto settings = Direct();
    settings.redirectCheck = &RecordingCheck::Check;
    settings.redirectContext = &check;
    log_.Clear();
    EXPECT_FALSE(Exchange(peer.Url("/"), &settings).opened);
    EXPECT_EQ(peer.Requests().size(), 2u);
    EXPECT_EQ(check.asked, (std::vector<std::string>{peer.Url("/ok/1"), peer.Url("/no/2")}));
    EXPECT_TRUE(log_.Contains("[c=redirect to a host that is not secure refused: " + peer.Url("/no/2") + "]"))
        << log_.Text();
}

TEST_F(NanoHttp, BodyEndings) {
    const std::string ok200 = "HTTP/1.0 200 OK\r\n";
    // Rows about something else than the time-out give it far more than they need.
    const unsigned ample = 60;
    struct Case {
        const char* name;
        std::vector<std::string> actions;
        unsigned timeout;
        std::string body;
        int end;
        int status;
        const char* logged;
        double endsBefore;  // seconds the exchange must end within (the peer pauses longer); 0: no bound
    } cases[] = {
        {"close ends the body", {Send(ok200 + "\r\nplain body")}, ample, "plain body", 0, 200, nullptr, 0},
        {"large binary body", {Send(ok200 + "Content-Length: 200000\r\n\r\n"), Body(200000)}, ample,
         PatternBytes(200000), 0, 200, nullptr, 0},
        // Every wait is bounded, and the exchange by a deadline far beyond its
        // waits: 4 s of trickle with a 3 s time-out goes through.
        {"trickle", {Send(ok200 + "Content-Length: 60\r\n\r\n"), Trickle(std::string(60, 't'), 6, 0.4)},
         3, std::string(60, 't'), 0, 200, nullptr, 0},
        {"stall", {Send(ok200 + "Content-Length: 100\r\n\r\n" + std::string(50, 's')), Sleep(60)}, 1,
         std::string(50, 's'), -1, 200, "[c=recv timed out]", 30},
        {"no time-out waits", {Send(ok200 + "Content-Length: 100\r\n\r\n" + std::string(50, 'w')), Sleep(1.5),
          Send(std::string(50, 'w'))}, 0, std::string(100, 'w'), 0, 200, nullptr, 0},
        {"short of Content-Length", {Send(ok200 + "Content-Length: 100\r\n\r\n" + std::string(50, 'c'))}, ample,
         std::string(50, 'c'), -1, 200, "[c=reply shorter than its Content-Length]", 0},
        {"reset", {Send(ok200 + "\r\n" + std::string(50, 'r')), Sleep(0.3), Reset()}, ample,
         std::string(50, 'r'), -1, 200, "[c=connection reset by peer]", 0},
        // The body ends at its Content-Length, without waiting for the close.
        {"Content-Length reached", {Send(ok200 + "Content-Length: 10\r\n\r\n" + std::string(20, 'l')), Sleep(60)},
         ample, std::string(10, 'l'), 0, 200, nullptr, 30},
        {"head cut", {Send(ok200 + "Content-")}, ample, "", -1, 200, "[c=reply ended inside its head]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptPeer peer(Connections({c.actions}));
        log_.Clear();
        auto settings = Direct(c.timeout);
        auto start = std::chrono::steady_clock::now();
        Outcome o = Exchange(peer.Url("/"), &settings);
        if (c.endsBefore > 0) {
            EXPECT_LT(Seconds(start), c.endsBefore);
        }
        ASSERT_TRUE(o.opened);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.body.size(), c.body.size());
        EXPECT_TRUE(o.body == c.body);
        EXPECT_EQ(o.end, c.end);
        if (c.logged)
            EXPECT_TRUE(log_.Contains(c.logged)) << log_.Text();
        else
            EXPECT_EQ(log_.Text().find("__xmlIOErr"), std::string::npos) << log_.Text();
    }
}

// The deadline of the whole exchange: about three time-outs for a peer that
// drips, one second more for every 16 KiB moved, so a transfer at a fair rate
// is never cut. (Without a time-out there is none: BodyEndings.)
TEST_F(NanoHttp, TheWholeExchangeHasADeadline) {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: ";
    // 200 KB in 3.4 s: beyond three time-outs, well within its allowance.
    std::vector<std::string> fair{Send(head + "200000\r\n\r\n")};
    std::string fairBody;
    for (int i = 0; i < 8; ++i) {
        fair.push_back(Sleep(0.42));
        fair.push_back(Body(25000));
        fairBody += PatternBytes(25000);
    }
    const struct {
        const char* name;
        std::vector<std::string> actions;
        unsigned timeout;
        size_t length;  // of the body that arrives
        int end;
        double atLeast, before;  // seconds the exchange takes
    } cases[] = {
        // A byte every 50 ms: no wait of a second passes empty, the exchange
        // still ends after three.
        {"a drip", {Send(head + "1000\r\n\r\n"), Trickle(std::string(1000, 'd'), 1, 0.05)}, 1, 0, -1, 2.9, 15},
        {"a fair rate for longer than three time-outs", fair, 1, 200000, 0, 3.3, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptPeer peer(Connections({c.actions}));
        log_.Clear();
        auto settings = Direct(c.timeout);
        const auto start = std::chrono::steady_clock::now();
        Outcome o = Exchange(peer.Url("/"), &settings);
        const double took = Seconds(start);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.before);
        ASSERT_TRUE(o.opened);
        EXPECT_EQ(o.end, c.end);
        if (c.end == 0) {
            EXPECT_EQ(o.body.size(), c.length);
            EXPECT_TRUE(o.body == fairBody);
            EXPECT_EQ(log_.Text().find("__xmlIOErr"), std::string::npos) << log_.Text();
        } else {
            EXPECT_LT(o.body.size(), 100u);
            EXPECT_TRUE(log_.Contains("[c=exchange deadline passed]")) << log_.Text();
        }
    }
}

namespace {

// A cancel check over a flag.
int FlagSet(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }

// A socket listening on a free port of 127.0.0.1 that never accepts; its
// address in addr. -1 when it cannot be made.
int SilentListener(int backlog, sockaddr_in& addr) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, backlog) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    return listener;
}

}  // namespace

// A cancel ends a waiting exchange within about a second. With keepReplyWait a
// request that went out whole still waits for its reply a while (the bound of
// the cancelled reply wait); one that could not go out whole is still ended.
TEST_F(NanoHttp, ACancelEndsAWaitingExchange) {
    std::atomic<bool> cancelled{true};  // asked for before the exchange even began
    const auto withCancel = [&](int keepReplyWait) {
        auto settings = Direct(60);
        settings.cancelCheck = &FlagSet;
        settings.cancelContext = &cancelled;
        settings.keepReplyWait = keepReplyWait;
        return settings;
    };
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n";
    {
        SCOPED_TRACE("a stalled reply");
        HttpScriptPeer peer(Connections({{Send(reply + "ab"), Sleep(30), Send("cd")}}));
        log_.Clear();
        auto settings = withCancel(0);
        const auto start = std::chrono::steady_clock::now();
        Outcome o = Exchange(peer.Url("/"), &settings, "POST", &reply);
        EXPECT_LT(Seconds(start), 5);
        EXPECT_EQ(o.end, -1);
        EXPECT_TRUE(log_.Contains("[c=exchange cancelled]")) << log_.Text();
    }
    {
        SCOPED_TRACE("the reply to a request that went out whole");
        HttpScriptPeer peer(Connections({{Sleep(2), Send(reply + "abcd")}}));
        log_.Clear();
        auto settings = withCancel(1);
        const auto start = std::chrono::steady_clock::now();
        Outcome o = Exchange(peer.Url("/"), &settings, "POST", &reply);
        EXPECT_GE(Seconds(start), 1.9);
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, "abcd");
        EXPECT_EQ(o.end, 0);
    }
    {
        SCOPED_TRACE("the reply to a request that went out whole, which does not come");
        // After the cancel it is waited for only that much longer.
        const ScopedSetting<int> bound(nano.CancelledReplyWaitMs, nano.SetCancelledReplyWaitMs, 1500);
        HttpScriptPeer peer(Connections({{Sleep(30), Send(reply + "abcd")}}));
        log_.Clear();
        auto settings = withCancel(1);
        const auto start = std::chrono::steady_clock::now();
        Outcome o = Exchange(peer.Url("/"), &settings, "POST", &reply);
        EXPECT_GE(Seconds(start), 1.4);
        EXPECT_LT(Seconds(start), 10);
        EXPECT_NE(o.status, 200);
        EXPECT_TRUE(log_.Contains("[c=exchange cancelled]")) << log_.Text();
    }
    {
        SCOPED_TRACE("a request that cannot go out whole");
        // A listener that never accepts or reads: its buffers fill and the
        // body waits to be sent.
        sockaddr_in addr;
        const int listener = SilentListener(1, addr);
        ASSERT_GE(listener, 0);
        const std::string body(64 << 20, 'b');
        log_.Clear();
        auto settings = withCancel(1);
        const auto start = std::chrono::steady_clock::now();
        Outcome o = Exchange("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", &settings, "POST", &body);
        EXPECT_LT(Seconds(start), 5);
        EXPECT_NE(o.status, 200);
        EXPECT_TRUE(log_.Contains("[c=exchange cancelled]")) << log_.Text();
        close(listener);
    }
}

TEST_F(NanoHttp, ReplySizeCap) {
    HttpScriptPeer peer(Connections({{Send("HTTP/1.0 200 OK\r\nContent-Length: 150000\r\n\r\n"), Body(150000)}}));
    const ScopedSetting<size_t> cap(nano.MaxReplySize, nano.SetMaxReplySize, 100000);
    auto settings = Direct();
    Outcome o = Exchange(peer.Url("/"), &settings);
    ASSERT_TRUE(o.opened);
    EXPECT_EQ(o.end, -1);
    EXPECT_LE(o.body.size(), 100000u);
    EXPECT_TRUE(log_.Contains("[c=reply too large]"));
}

TEST_F(NanoHttp, RefusedRequests) {
    HttpScriptPeer peer(Connections({{Send("HTTP/1.0 200 OK\r\n\r\n")}}));
    const HeldTcpPort closed;
    struct Case {
        std::string url;
        const char* headers;
        const char* type;
        const char* logged;  // null: no error line at all
    } cases[] = {
        {"https://127.0.0.1:" + std::to_string(peer.port()) + "/x", nullptr, nullptr,
         "[__xmlIOErr][a=10][b=2020][c=Not a valid HTTP URI]"},
        {"no url at all", nullptr, nullptr, "[b=2020][c=Not a valid HTTP URI]"},
        {"http://nonexistent.invalid/", nullptr, nullptr, "[b=0][c=Failed to resolve host]"},
        {"http://[::1]/", nullptr, nullptr, nullptr},  // no IPv4 address: fails quietly
        {closed.Url(), nullptr, nullptr,
         "[b=0][c=Error connecting to remote host]"},
        {peer.Url("/a HTTP/1.0\r\nX-Injected: 1\r\n"), nullptr, nullptr, "[c=CR or LF in request target]"},
        {peer.Url("/"), "X-A: 1\nX-B: 2\r\n", nullptr, "[c=CR or LF in request header]"},
        {peer.Url("/"), "X-A: 1\rX-B: 2\r\n", nullptr, "[c=CR or LF in request header]"},
        {peer.Url("/"), "X-A: 1\r\n\r\nGET /other HTTP/1.0\r\n", nullptr, "[c=CR or LF in request header]"},
        {peer.Url("/"), "X-A: 1", nullptr, "[c=CR or LF in request header]"},
        {peer.Url("/"), nullptr, "text/xml\r\nX-Injected: 1", "[c=CR or LF in request header]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        log_.Clear();
        auto settings = Direct();
        Outcome o = Exchange(c.url, &settings, nullptr, nullptr, c.headers, c.type);
        EXPECT_FALSE(o.opened);
        if (c.logged)
            EXPECT_TRUE(log_.Contains(c.logged)) << log_.Text();
        else
            EXPECT_EQ(log_.Text().find("__xmlIOErr"), std::string::npos) << log_.Text();
    }
    EXPECT_EQ(nano.MethodRedir(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_TRUE(peer.Requests().empty());
}

namespace {

// A listening socket's queue of connections that wait to be accepted: how many
// wait, and whether it is full (TCP_INFO of a listener holds the queue's length
// and its backlog).
struct AcceptQueue {
    unsigned waiting = 0;
    bool full = false;
};

AcceptQueue QueueOf(int listener) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
    return {info.tcpi_unacked, info.tcpi_unacked > info.tcpi_sacked};
}

}  // namespace

TEST_F(NanoHttp, ConnectTimeOut) {
    // A listener that never accepts, its queue full: the system drops a further
    // connection's SYN, so that connection hangs.
    sockaddr_in addr;
    const int listener = SilentListener(0, addr);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    while (fillers.size() < 16 && !QueueOf(listener).full) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
        WaitFor([&] {
            AcceptQueue q = QueueOf(listener);
            return q.full || q.waiting >= fillers.size();
        });
    }
    ASSERT_TRUE(QueueOf(listener).full);

    auto settings = Direct(1);
    auto start = std::chrono::steady_clock::now();
    Outcome o = Exchange("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", &settings);
    double elapsed = Seconds(start);
    EXPECT_FALSE(o.opened);
    EXPECT_TRUE(log_.Contains("[b=0][c=Connect attempt timed out]")) << log_.Text();
    EXPECT_GT(elapsed, 0.9);
    // The system alone would try for about two minutes.
    EXPECT_LT(elapsed, 60);
    for (int fd : fillers) close(fd);
    close(listener);
}

TEST_F(NanoHttp, EnvironmentServesOnlyTheDefaults) {
    HttpScriptPeer origin(Connections({{Send("HTTP/1.0 200 OK\r\n\r\norigin")}}));
    HttpScriptPeer proxyPeer(Connections({{Send("HTTP/1.0 200 OK\r\n\r\nproxy")}}));
    ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxyPeer.port()) + "/");
    nano.Cleanup();

    auto fetch = [](void* ctx) {
        std::string body;
        char buf[100];
        for (int n; ctx && (n = nano.Read(ctx, buf, sizeof buf)) > 0;) body.append(buf, size_t(n));
        nano.Close(ctx);
        return body;
    };
    // Without settings the exchange takes the environment's proxy ...
    EXPECT_EQ(fetch(nano.Open(origin.Url("/d").c_str(), nullptr)), "proxy");
    PeerRequest r;
    ASSERT_TRUE(proxyPeer.NextRequest(r));
    EXPECT_EQ(r.RequestLine(), "GET " + origin.Url("/d") + " HTTP/1.0");
    // ... an exchange with settings of its own never does.
    auto direct = Direct();
    EXPECT_EQ(Exchange(origin.Url("/d"), &direct).body, "origin");
    EXPECT_TRUE(proxyPeer.Requests().empty());

    {
        ScopedEnv none("no_proxy", "*");
        nano.Cleanup();
        EXPECT_EQ(fetch(nano.Open(origin.Url("/d").c_str(), nullptr)), "origin");
    }
    {
        ScopedEnv noPort("http_proxy", "http://proxy.example");
        nano.Cleanup();
        nano.Init();
        EXPECT_EQ(DefaultProxy(), (std::pair<std::string, int>("proxy.example", 0)));
    }
}

TEST_F(NanoHttp, ScanProxy) {
    struct Case {
        const char* url;
        std::string host;
        int port;
        bool error;
    } cases[] = {
        {"http://p.example:3128/", "p.example", 3128, false},
        {"http://p.example", "p.example", 0, false},
        {"ftp://p.example:21/", "", 0, true},
        {"http:///nohost", "", 0, true},
        {nullptr, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url ? c.url : "null");
        log_.Clear();
        nano.ScanProxy("http://old.example:1/");
        nano.ScanProxy(c.url);
        EXPECT_EQ(DefaultProxy(), std::make_pair(c.host, c.port));
        // The text's own line feed is a blank in the record: one record, one line.
        EXPECT_EQ(log_.Contains("[__xmlIOErr][a=10][b=2020][c=Syntax Error ]\n"), c.error);
    }
}

TEST_F(NanoHttp, FetchAndSave) {
    HttpScriptPeer peer(Connections({{Send("HTTP/1.0 200 OK\r\nContent-Type: application/zip\r\n"
                                      "Content-Length: 70000\r\n\r\n"),
                                 Body(70000)}}));
    HttpScriptPeer cut(Connections({{Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nhalf")}}));
    TempDir dir;
    const std::string file = dir.file("fetched.zip");
    WriteFile(file, std::string(100000, 'z'));  // a longer old file is replaced whole

    char* type = nullptr;
    EXPECT_EQ(nano.Fetch(peer.Url("/kv.zip").c_str(), file.c_str(), &type), 0);
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type, "application/zip");
    std::free(type);
    EXPECT_TRUE(ReadFile(file) == PatternBytes(70000));

    const std::string saved = dir.file("saved");
    void* ctx = nano.Open(peer.Url("/kv.zip").c_str(), nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(nano.Save(ctx, saved.c_str()), 0);
    EXPECT_TRUE(ReadFile(saved) == PatternBytes(70000));

    // "-" is standard output.
    const std::string captured = dir.file("stdout");
    int rc;
    {
        ScopedRedirect toFile(STDOUT_FILENO, captured);
        rc = nano.Fetch(peer.Url("/kv.zip").c_str(), "-", nullptr);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ReadFile(captured) == PatternBytes(70000));

    type = nullptr;
    EXPECT_EQ(nano.Fetch(peer.Url("/kv.zip").c_str(), (dir.path() + "/no/such/dir").c_str(), &type), -1);
    EXPECT_EQ(type, nullptr);
    EXPECT_EQ(nano.Fetch(peer.Url("/kv.zip").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(nano.Save(nullptr, saved.c_str()), -1);
    // A cut body is no successful fetch.
    EXPECT_EQ(nano.Fetch(cut.Url("/").c_str(), dir.file("cut").c_str(), nullptr), -1);
}

}  // namespace
