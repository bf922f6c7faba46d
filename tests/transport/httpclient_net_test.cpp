// The HTTP client against the scripted raw-socket peer.
#include "transport/HttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "tests/support/HttpPeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/transport/FakeSecurityClient.h"

using dorvel::kolvan::HttpClient;
using namespace kvtest;

namespace {

// Set before the framework's first exchange reads the environment: a proxy
// that refuses everything. Every client here carries settings of its own, so
// none of them may ever go there.
const HeldTcpPort refusingProxy;
const ScopedEnv environmentProxy("http_proxy", refusingProxy.Url());

using namespace kvtest::script;

std::string Host(const HttpScriptPeer& peer) { return "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"; }

TEST(HttpClient, RequestHeaders) {
    HttpScriptPeer peer(Connections({{Send("HTTP/1.0 200 OK\r\n\r\n")}}));
    HttpClient client;
    client.AddHeader("Content-type", "text/xml");
    client.AddHeader("Content-type", "second");
    client.AddHeader("Accept", "*/*");
    client.AddHeader("X-Z", "1");
    client.AddHeader("X-Z", "2");
    EXPECT_EQ(client.Post(peer.Url("/rpc"), "<a/>"), 200);
    PeerRequest r;
    ASSERT_TRUE(peer.NextRequest(r));
    // The first "Content-type" becomes the content type; the rest follow by name,
    // equal names in the order they were added.
    EXPECT_EQ(r.head, "POST /rpc HTTP/1.0\r\n" + Host(peer) +
                          "Content-Type: text/xml\r\nAccept: */*\r\nContent-type: second\r\n"
                          "X-Z: 1\r\nX-Z: 2\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(r.body, "<a/>");

    // The content type was used up; the next "Content-type" moves up.
    EXPECT_EQ(client.Get(peer.Url("/again")), 200);
    ASSERT_TRUE(peer.NextRequest(r));
    EXPECT_EQ(r.head, "GET /again HTTP/1.0\r\n" + Host(peer) +
                          "Content-Type: second\r\nAccept: */*\r\nX-Z: 1\r\nX-Z: 2\r\n"
                          "Content-Length: 0\r\n\r\n");

    // A refused exchange uses its content type up too; the proxy is derived
    // when it is set.
    HttpClient halfProxy("127.0.0.1", 0);
    halfProxy.AddHeader("Content-type", "refused");
    EXPECT_EQ(halfProxy.Post(peer.Url("/rpc"), "<a/>"), -1);
    halfProxy.set_proxy_host("");
    halfProxy.AddHeader("Content-type", "text/xml");
    EXPECT_EQ(halfProxy.Post(peer.Url("/rpc"), "<a/>"), 200);
    ASSERT_TRUE(peer.NextRequest(r));
    EXPECT_EQ(r.head, "POST /rpc HTTP/1.0\r\n" + Host(peer) + "Content-Type: text/xml\r\nContent-Length: 4\r\n\r\n");

    // Spelt "Content-Type", it is one more header line, in name order.
    HttpClient other;
    other.AddHeader("Content-Type", "text/plain");
    other.AddHeader("B", "1");
    EXPECT_EQ(other.Put(peer.Url("/p"), ""), 200);
    ASSERT_TRUE(peer.NextRequest(r));
    EXPECT_EQ(r.head, "PUT /p HTTP/1.0\r\n" + Host(peer) +
                          "B: 1\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpClient, StatusAndReply) {
    const std::string binary = PatternBytes(70000);  // holds NUL bytes
    HttpScriptPeer peer(Connections({{Send("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")},
                                {Echo(200)},
                                {Send("no status line\r\n\r\nignored")},
                                {Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nhalf")}},
                               false));
    HttpClient client;
    EXPECT_EQ(client.HttpCode(), 0);
    EXPECT_EQ(client.get_timout(), 20);

    EXPECT_EQ(client.Get(peer.Url("/missing")), 404);
    EXPECT_EQ(client.Reply(), "not found");

    EXPECT_EQ(client.Post(peer.Url("/echo"), binary), 200);
    EXPECT_EQ(client.Reply().size(), binary.size());
    EXPECT_TRUE(client.Reply() == binary);

    // Without a status line nothing is read: the last reply stays.
    EXPECT_EQ(client.Get(peer.Url("/odd")), 0);
    EXPECT_TRUE(client.Reply() == binary);

    // A reply cut before its Content-Length is a failed exchange.
    LogCapture log;
    EXPECT_EQ(client.Get(peer.Url("/cut")), -1);
    EXPECT_EQ(client.HttpCode(), -1);
    EXPECT_TRUE(log.Contains("[HttpClient::SendMethod][reply cut short: http code=200]")) << log.Text();

    // No connection at all.
    HeldTcpPort closed;
    EXPECT_EQ(client.Get(closed.Url()), -1);

    try {
        client.Get("");
        ADD_FAILURE() << "no exception";
    } catch (const dorvel::common::RuntimeException& e) {
        EXPECT_EQ(e.Message(), "HttpClient::SendMethod: url is not defined");
        EXPECT_EQ(e.Code(), 0);
    }
}

TEST(HttpClient, TimeOutPerWait) {
    // Waiting out the pause would complete the reply: a failure means the client
    // gave up, and not at once.
    const std::string half = Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab");
    HttpScriptPeer stalled(Connections({{half, Sleep(30), Send("cd")}}));
    HttpClient client;
    client.set_timout(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Get(stalled.Url("/")), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));

    HttpScriptPeer slow(Connections({{half, Sleep(1.5), Send("cd")}}));
    client.set_timout(0);  // no limit
    EXPECT_EQ(client.get_timout(), 0);
    EXPECT_EQ(client.Get(slow.Url("/")), 200);
    EXPECT_EQ(client.Reply(), "abcd");
}

TEST(HttpClient, ProxyCarriesEveryRequest) {
    // The peer is the proxy: it sees each request line in absolute form, the
    // redirect's too, and a relative target keeps the origin's port.
    HttpScriptPeer proxy(Connections({{Send("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n")},
                                 {Send("HTTP/1.0 307 Moved\r\nLocation: http://other.invalid/c\r\n\r\n")},
                                 {Send("HTTP/1.0 200 OK\r\n\r\nvia proxy")}},
                                false));
    auto sec = std::make_shared<FakeSecurityClient>("127.0.0.1", uint16_t(proxy.port()),
                                                    std::vector<std::string>{"//origin.invalid:8080/", "//other.invalid/"});
    HttpClient client(sec);
    EXPECT_EQ(client.get_proxy_host(), "127.0.0.1");
    EXPECT_EQ(client.get_proxy_port(), proxy.port());
    client.set_timout(60);
    EXPECT_EQ(client.Get("http://origin.invalid:8080/a"), 200);
    EXPECT_EQ(client.Reply(), "via proxy");
    std::vector<PeerRequest> requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].RequestLine(), "GET http://origin.invalid:8080/a HTTP/1.0");
    EXPECT_EQ(requests[1].RequestLine(), "GET http://origin.invalid:8080/b HTTP/1.0");
    EXPECT_EQ(requests[2].RequestLine(), "GET http://other.invalid/c HTTP/1.0");
    EXPECT_EQ(requests[2].Headers("Host"), std::vector<std::string>{"other.invalid"});
    // Each hop was checked, as it was requested.
    EXPECT_EQ(sec->asked, (std::vector<std::string>{"http://origin.invalid:8080/b", "http://other.invalid/c"}));

    // The same proxy set piece by piece.
    HttpScriptPeer proxy2(Connections({{Send("HTTP/1.0 200 OK\r\n\r\nok")}}));
    HttpClient later;
    later.set_proxy_host("127.0.0.1");
    later.set_proxy_port(static_cast<unsigned short>(proxy2.port()));
    EXPECT_EQ(later.get_proxy_host(), "127.0.0.1");
    EXPECT_EQ(later.Get("http://origin.invalid/doc"), 200);
    PeerRequest r;
    ASSERT_TRUE(proxy2.NextRequest(r));
    EXPECT_EQ(r.RequestLine(), "GET http://origin.invalid/doc HTTP/1.0");
}

TEST(HttpClient, WhichRedirectsAreFollowed) {
    enum Security { kNone, kSecures, kRefuses };
    struct Case {
        const char* name;
        bool proxied;  // the peer is the proxy; else the origin
        Security security;
        const char* method;
        bool followed;
    } cases[] = {
        // The HIN client's local interface: direct, no security client.
        {"direct GET", false, kNone, "GET", true},
        {"direct POST", false, kNone, "POST", false},
        {"direct GET, target not secure", false, kRefuses, "GET", false},
        // Trust Center traffic: through the proxy.
        {"proxied GET without security client", true, kNone, "GET", false},
        {"proxied GET, target secure", true, kSecures, "GET", true},
        {"proxied GET, target not secure", true, kRefuses, "GET", false},
        {"proxied POST, target secure", true, kSecures, "POST", false},
        {"proxied PUT, target secure", true, kSecures, "PUT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptPeer peer(Connections({{Send("HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\n")},
                                         {Send("HTTP/1.0 200 OK\r\n\r\narrived")}},
                                        false));
        const std::string origin = c.proxied ? "http://tc.invalid:81" : "http://127.0.0.1:" + std::to_string(peer.port());
        HttpClient client;
        if (c.proxied) {
            client.set_proxy_host("127.0.0.1");
            client.set_proxy_port(uint16_t(peer.port()));
        }
        auto sec = std::make_shared<FakeSecurityClient>(
            "", 0, std::vector<std::string>{c.security == kSecures ? "/next" : "never"});
        if (c.security != kNone) client.set_security_client(sec);
        LogCapture log;
        const int status = client.SendMethod(c.method, origin + "/start", "the invoice");
        const std::vector<PeerRequest> requests = peer.Requests();
        if (c.followed) {
            EXPECT_EQ(status, 200);
            EXPECT_EQ(client.Reply(), "arrived");
            ASSERT_EQ(requests.size(), 2u);
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(requests.size(), 1u);  // nothing went to the target
            const std::string why = std::string(c.method) == "GET"
                                        ? "redirect to a host that is not secure refused: "
                                        : std::string("redirect of a ") + c.method + " refused: ";
            EXPECT_TRUE(log.Contains("[__xmlIOErr][a=10][b=0][c=" + why + origin + "/next]")) << log.Text();
        }
        const bool asked = c.security != kNone && std::string(c.method) == "GET";
        EXPECT_EQ(sec->asked, asked ? std::vector<std::string>{origin + "/next"} : std::vector<std::string>{});
    }
    EXPECT_THROW(HttpClient(std::shared_ptr<const dorvel::kolvan::SecurityClient>()), dorvel::common::RuntimeException);
}

TEST(HttpClient, LoggedUrlsLoseTheirUserInformation) {
    HttpScriptPeer peer(Connections({{Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nhalf")}}));
    const std::string url = "http://kv:s3cret@127.0.0.1:" + std::to_string(peer.port()) + "/doc";
    const std::string shown = "http://127.0.0.1:" + std::to_string(peer.port()) + "/doc";
    struct Case {
        const char* name;
        const char* proxyHost;
        unsigned short proxyPort;
        const char* header;  // value of X-A; a line break refuses the request
        const char* logged;
    } cases[] = {
        {"line break in a header", "", 0, "a\r\nb", "[HttpClient::SendMethod][refused: CR or LF in header X-A][url="},
        {"half a proxy", "127.0.0.1", 0, "a", "[HttpClient::SendMethod][refused: unusable proxy host=127.0.0.1, port=0][url="},
        {"reply cut short", "", 0, "a", "[HttpClient::SendMethod][reply cut short: http code=200][url="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(c.proxyHost, c.proxyPort);
        client.AddHeader("X-A", c.header);
        LogCapture log;
        EXPECT_EQ(client.Get(url), -1);
        EXPECT_TRUE(log.Contains(c.logged + shown + "]")) << log.Text();
        EXPECT_FALSE(log.Contains("s3cret")) << log.Text();
    }
}

TEST(HttpClient, HalfAProxyNeverGoesDirect) {
    HttpScriptPeer origin(Connections({{Send("HTTP/1.0 200 OK\r\n\r\ndirect")}}));
    struct Case {
        std::string host;
        unsigned short port;
    } cases[] = {{"127.0.0.1", 0}, {"", 3128}, {"bad host", 3128}, {"a/b", 3128}, {"h\r\nX: 1", 3128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        LogCapture log;
        HttpClient client(c.host, c.port);
        EXPECT_EQ(client.Get(origin.Url("/")), -1);
        EXPECT_TRUE(log.Contains("[HttpClient::SendMethod][refused: unusable proxy")) << log.Text();
    }
    EXPECT_TRUE(origin.Requests().empty());

    // Neither host nor port: direct.
    HttpClient direct("", 0);
    EXPECT_EQ(direct.Get(origin.Url("/")), 200);
    EXPECT_EQ(direct.Reply(), "direct");
}

TEST(HttpClient, LineBreaksInRequestsRefused) {
    HttpScriptPeer peer(Connections({{Send("HTTP/1.0 200 OK\r\n\r\n")}}));
    struct Case {
        std::string name, value, path;
    } cases[] = {
        {"X-Name", "a\r\nX-Injected: 1", "/"},
        {"X-Name\nX-Injected", "1", "/"},
        {"Content-type", "text/xml\rX: 1", "/"},
        {"X-Name", "fine", "/doc\r\n\r\nGET /other HTTP/1.0"},
    };
    for (const Case& c : cases) {
        HttpClient client;
        client.AddHeader(c.name, c.value);
        EXPECT_EQ(client.Get(peer.Url(c.path)), -1);
    }
    EXPECT_TRUE(peer.Requests().empty());
}

}  // namespace
