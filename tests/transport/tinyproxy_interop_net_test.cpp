// The HTTP client through a real HTTP proxy: Debian's tinyproxy on 127.0.0.1,
// in front of the scripted peer.
#include "transport/HttpClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/HttpPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/transport/FakeSecurityClient.h"

using dorvel::kolvan::HttpClient;
using namespace kvtest;

namespace {

using namespace kvtest::script;

// Every test starts its own tinyproxy in SetUp, then builds an origin peer and gets from Client()
// an HttpClient that points at the proxy. Members are destroyed in reverse order, so the client
// goes first, then the process, and the directory with its configuration and log last.
class Tinyproxy : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and the test body does not run either.
        if (RunCommand("command -v tinyproxy >/dev/null 2>&1") != 0) GTEST_SKIP() << "tinyproxy not installed";
        // Held until tinyproxy listens on it, so that no other test is given it.
        HeldTcpPort reserved(true);
        port_ = reserved.port();
        const std::string conf = dir_.file("tinyproxy.conf");
        // Running as root needs no User/Group for tinyproxy 1.11: it only warns.
        WriteFile(conf, "Port " + std::to_string(port_) +
                            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\nLogFile \"" +
                            dir_.file("tinyproxy.log") + "\"\n");
        // With -d tinyproxy stays in the foreground, so the child process is the server itself and
        // not a parent that exits at once.
        proxy_ = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
        ASSERT_TRUE(WaitForTcpPort(port_)) << "tinyproxy did not listen";
    }

    // The fixture owns the client. A second call replaces it and leaves the pointer from the first
    // one dangling.
    HttpClient* Client() {
        client_ = std::make_unique<HttpClient>("127.0.0.1", static_cast<unsigned short>(port_));
        client_->set_timout(60);
        return client_.get();
    }

    // tinyproxy names itself in the Via header of what it forwards.
    static bool Proxied(const PeerRequest& r) {
        for (const std::string& via : r.Headers("Via"))
            if (via.find("tinyproxy") != std::string::npos) return true;
        return false;
    }

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> proxy_;
    std::unique_ptr<HttpClient> client_;
};

TEST_F(Tinyproxy, GetBinaryBodyFollowingARelativeRedirect) {
    // One inner list per connection: the first is answered with the redirect, the second with the
    // 300000 bytes.
    HttpScriptPeer origin(Connections(
        {{Send("HTTP/1.0 302 Found\r\nLocation: /kv-schemas.zip\r\nContent-Length: 0\r\n\r\n")},
         {Send("HTTP/1.0 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 300000\r\n\r\n"),
          Body(300000)}},
        false));
    HttpClient* client = Client();
    // Through a proxy a redirect is followed only to a host the security client secures.
    auto sec = std::make_shared<FakeSecurityClient>(
        "", 0, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(origin.port()) + "/"});
    client->set_security_client(sec);
    EXPECT_EQ(client->Get(origin.Url("/package")), 200);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 300000 bytes.
    EXPECT_TRUE(client->Reply() == PatternBytes(300000));

    std::vector<PeerRequest> requests = origin.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].RequestLine(), "GET /package HTTP/1.0");
    EXPECT_EQ(requests[1].RequestLine(), "GET /kv-schemas.zip HTTP/1.0");
    for (const PeerRequest& r : requests) EXPECT_TRUE(Proxied(r)) << r.head;
    // The security client is asked once, about the redirect's target. The relative Location has by
    // then been resolved against the origin, so it sees a full URL.
    EXPECT_EQ(sec->asked, std::vector<std::string>{origin.Url("/kv-schemas.zip")});
}

TEST_F(Tinyproxy, PostAndErrorReply) {
    HttpScriptPeer origin(Connections({{Echo(200)},
                                  {Send("HTTP/1.0 500 Server Error\r\nContent-Length: 5\r\n\r\nfault")}},
                                 false));
    // The pattern bytes after the XML make the body more than plain text, so a change on the way
    // shows up in the hash below.
    const std::string body = "<?xml version=\"1.0\"?>\n<methodCall/>" + PatternBytes(5000);
    HttpClient* client = Client();
    client->AddHeader("Content-type", "text/xml");
    EXPECT_EQ(client->Post(origin.Url("/RPC2"), body), 200);
    EXPECT_TRUE(client->Reply() == body);
    // The same client posts again: the 500 comes back as the status, and Reply() holds the error's
    // body instead of the echo before it.
    EXPECT_EQ(client->Post(origin.Url("/RPC2"), body), 500);
    EXPECT_EQ(client->Reply(), "fault");

    std::vector<PeerRequest> requests = origin.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].RequestLine(), "POST /RPC2 HTTP/1.0");
    EXPECT_EQ(requests[0].Headers("Content-Type"), std::vector<std::string>{"text/xml"});
    EXPECT_EQ(requests[0].bodySha256, Sha256Hex(body));
    EXPECT_EQ(requests[1].bodySha256, Sha256Hex(body));
    for (const PeerRequest& r : requests) EXPECT_TRUE(Proxied(r)) << r.head;
}

}  // namespace
