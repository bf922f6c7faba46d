// The HTTP document loaders against the Trust Center stand-in, through the HIN
// stand-in's proxy as in a configuration download.
#include "transport/HttpDocumentLoader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "tests/support/HinSetup.h"
#include "tests/support/HttpPeer.h"
#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"
#include "transport/HttpClient.h"

using dorvel::common::RuntimeException;
using dorvel::kolvan::CredentialHttpLoader;
using dorvel::kolvan::HttpClient;
using dorvel::kolvan::HttpDocumentLoader;
using namespace kvtest;

namespace {

const char kUnable[] = "HttpDocumentLoader::LoadDocument: unable to load";

class HttpDocumentLoaderNet : public ::testing::Test {
protected:
    void TearDown() override { ExpectAllThroughProxy(hin, tc); }

    std::shared_ptr<HttpClient> ProxyClient() const {
        auto client = std::make_shared<HttpClient>("127.0.0.1", uint16_t(hin.proxy()));
        client->set_timout(20);
        return client;
    }
    // The target of the last request that reached the Trust Center.
    std::string LastTarget() const {
        auto log = tc.Requests();
        return log.empty() ? std::string() : log.back()["target"].str();
    }

    HinStandin hin;
    TrustCenterStandin tc;
};

// The message of the failure of loader.LoadDocument(name); "" when it loads.
std::string Failure(HttpDocumentLoader& loader, const std::string& name) {
    try {
        loader.LoadDocument(name);
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.Code(), 0);
        return e.Message();
    }
    return "";
}

}  // namespace

TEST_F(HttpDocumentLoaderNet, FetchesTheNameBelowTheBase) {
    const std::string config = ReadFile(FixturePath("trustcenter/kolvan.xml"));
    auto client = ProxyClient();
    for (const std::string& base : {tc.Url("down") + "/config", tc.Url("down") + "/config/"}) {
        SCOPED_TRACE(base);
        HttpDocumentLoader loader(client, base);
        EXPECT_EQ(loader.get_base_path(), base);
        EXPECT_EQ(loader.LoadDocument("kolvan.xml"), config);
        EXPECT_EQ(LastTarget(), "/down/config/kolvan.xml");
    }
    // The loaders of one download share their client.
    HttpDocumentLoader schemas(client, tc.Url("down") + "/schemas/");
    EXPECT_EQ(schemas.LoadDocument("invoice_v4.xsd"), ReadFile(FixturePath("trustcenter/schemas/invoice_v4.xsd")));

    // Without base the name is the whole URL, and a name is no URL.
    HttpDocumentLoader bare(client, "");
    EXPECT_EQ(Failure(bare, "kolvan.xml"), std::string(kUnable) + ": kolvan.xml");
}

TEST_F(HttpDocumentLoaderNet, OnlyStatusesFrom200To299Load) {
    struct Case {
        int status;
        const char* body;
        bool loads;
    };
    const Case cases[] = {
        {199, "b199", false}, {200, "b200", true}, {200, "", true}, {299, "b299", true},
        {300, "b300", false}, {304, "", false},   {404, "b404", false}, {500, "b500", false},
    };
    HttpDocumentLoader loader(ProxyClient(), tc.Url("down") + "/config");
    const std::string url = tc.Url("down") + "/config/doc.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        tc.Control("{\"paths\": {\"/down/config/doc.xml\": {\"status\": " + std::to_string(c.status) +
                   ", \"body\": " + JsonQuote(c.body) + "}}}");
        if (c.loads)
            EXPECT_EQ(loader.LoadDocument("doc.xml"), c.body);
        else
            EXPECT_EQ(Failure(loader, "doc.xml"), std::string(kUnable) + ": " + url);
    }
}

TEST_F(HttpDocumentLoaderNet, FailuresOfTheExchangeBecomeTheLoadersException) {
    const HeldTcpPort closed;
    const std::string base = closed.Url("/down");
    // Through the proxy (which answers 502) and directly (no connection at all).
    HttpDocumentLoader viaProxy(ProxyClient(), base);
    EXPECT_EQ(Failure(viaProxy, "kolvan.xml"), std::string(kUnable) + ": " + base + "/kolvan.xml");
    HttpDocumentLoader direct(std::make_shared<HttpClient>(), base);
    EXPECT_EQ(Failure(direct, "kolvan.xml"), std::string(kUnable) + ": " + base + "/kolvan.xml");

    // The HTTP client's own exception (empty URL) does not get out; an empty
    // argument adds nothing to the message.
    HttpDocumentLoader empty(ProxyClient(), "");
    EXPECT_EQ(Failure(empty, ""), kUnable);
    HttpDocumentLoader unset;
    EXPECT_EQ(Failure(unset, "kolvan.xml"), std::string(kUnable) + ": kolvan.xml");
}

TEST_F(HttpDocumentLoaderNet, NamesArePercentEncodedIntoThePath) {
    struct Case {
        std::string name;
        const char* target;
    };
    const Case cases[] = {
        {"a b.xsd", "/down/schemas/a%20b.xsd"},
        {"x.xsd?y=1#z", "/down/schemas/x.xsd%3Fy%3D1%23z"},
        {"100%.xsd", "/down/schemas/100%25.xsd"},
        {"x.xsd\r\nX-Injected: 1", "/down/schemas/x.xsd%0D%0AX-Injected%3A%201"},
        {std::string("nul\0.xsd", 8), "/down/schemas/nul%00.xsd"},
        {"\xC3\xA4.xsd", "/down/schemas/%C3%A4.xsd"},
        {"sub/kv_types.xsd", "/down/schemas/sub/kv_types.xsd"},
    };
    HttpDocumentLoader loader(ProxyClient(), tc.Url("down") + "/schemas");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_NE(Failure(loader, c.name), "");  // the stand-in has none of them
        EXPECT_EQ(LastTarget(), c.target);
        const Json last = tc.Requests().back();
        for (const Json& h : last["headers"].items()) EXPECT_NE(h[0].str(), "X-Injected");
    }
    // A control character in the base goes nowhere.
    HttpDocumentLoader broken(ProxyClient(), tc.Url("down") + "/schemas\r\nX: 1");
    const size_t before = tc.Requests().size();
    EXPECT_NE(Failure(broken, "kv_types.xsd"), "");
    EXPECT_EQ(tc.Requests().size(), before);
}

TEST_F(HttpDocumentLoaderNet, CredentialLoaderAppendsTheExtension) {
    auto client = ProxyClient();
    CredentialHttpLoader certs(client, tc.Url("cert"), "crt");
    EXPECT_EQ(certs.get_extension(), "crt");
    EXPECT_EQ(certs.LoadDocument("tc1-main"), ReadFile(FixturePath("trustcenter/certs/tc1-main.crt")));
    EXPECT_EQ(LastTarget(), "/certs/tc1-main.crt");

    CredentialHttpLoader bare(client, tc.Url("cert"));
    EXPECT_EQ(bare.get_extension(), "");
    EXPECT_EQ(Failure(bare, "tc1-main"), std::string(kUnable) + ": " + tc.Url("cert") + "/tc1-main.");
    bare.set_extension("crt");
    EXPECT_EQ(bare.LoadDocument("tc2-main"), ReadFile(FixturePath("trustcenter/certs/tc2-main.crt")));
}
