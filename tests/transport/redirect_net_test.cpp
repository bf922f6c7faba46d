// Redirects of the Trust Center traffic, through the HIN stand-in's proxy: a
// whitelisted Trust Center answers 302 or 307 and names another host. A POST
// (session, invoice) is never redirected; a GET (configuration, schemas,
// certificates, packages, the update) follows only to a host the HIN client's
// whitelist holds, checked at each hop. A third stand-in, off the whitelist,
// records every request that reaches it: it must never see one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "tests/support/HinSetup.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Peers.h"
#include "transport/HinClient.h"
#include "transport/HttpClient.h"
#include "transport/HttpDocumentLoader.h"
#include "transport/VelcrestClient.h"

using namespace dorvel::kolvan;
using namespace kvtest;

namespace {

std::string HostOf(const TrustCenterStandin& tc) { return "127.0.0.1:" + std::to_string(tc.port()); }

class RedirectNet : public ::testing::Test {
protected:
    RedirectNet() {
        setup.Whitelist({HostOf(tc), HostOf(listed)});
        sec = std::make_shared<HinClient>();
    }
    void TearDown() override {
        // Not a single request, neither straight nor through the proxy.
        EXPECT_TRUE(offList.Requests().empty());
        for (const Json& r : setup.hin.Requests("proxy")) EXPECT_NE(r["port"].integer(), offList.port());
    }

    // The next request for path at the Trust Center answers status with a
    // Location header naming target.
    void Redirect(const TrustCenterStandin& at, const std::string& path, int status,
                  const std::string& target) const {
        at.Control("{\"paths\": {" + JsonQuote(path) + ": {\"status\": " + std::to_string(status) +
                   ", \"location\": " + JsonQuote(target) + ", \"times\": 1}}}");
    }
    void RedirectMethod(const std::string& method, int status, const std::string& target) const {
        tc.Control("{\"methods\": {" + JsonQuote(method) + ": {\"status\": " + std::to_string(status) +
                   ", \"location\": " + JsonQuote(target) + ", \"times\": 1}}}");
    }
    std::shared_ptr<HttpClient> DownloadClient() const {
        auto http = std::make_shared<HttpClient>(sec);
        http->set_timout(20);
        return http;
    }

    HinSetup setup;
    TrustCenterStandin tc;       // on the whitelist: the Trust Center that redirects
    TrustCenterStandin listed;   // on the whitelist too: another host a GET may go to
    TrustCenterStandin offList;  // not on the whitelist
    std::shared_ptr<HinClient> sec;
};

const char kPostRefused[] = "[__xmlIOErr][a=10][b=0][c=redirect of a POST refused: ";
const char kGetRefused[] = "[__xmlIOErr][a=10][b=0][c=redirect to a host that is not secure refused: ";

}  // namespace

TEST_F(RedirectNet, SessionAndInvoiceAreNeverRedirected) {
    struct Case {
        int status;
        bool toListed;  // the target is a whitelisted host: refused all the same
    } cases[] = {{307, false}, {302, false}, {307, true}, {302, true}};
    for (const Case& c : cases) {
        const TrustCenterStandin& target = c.toListed ? listed : offList;
        SCOPED_TRACE(std::to_string(c.status) + (c.toListed ? " to a listed host" : " off the list"));

        // Opening the session.
        VelcrestClient opening(sec, tc.Url("center"));
        RedirectMethod("kolvan.session.new", c.status, target.Url("center"));
        LogCapture log;
        EXPECT_FALSE(opening.Connect("kolvan", "tamber"));
        EXPECT_FALSE(opening.IsConnected());
        EXPECT_TRUE(log.Contains(kPostRefused + target.Url("center") + "]")) << log.Text();

        // Sending an invoice in an open session.
        VelcrestClient sending(sec, tc.Url("center"));
        ASSERT_TRUE(sending.Connect("kolvan", "tamber"));
        RedirectMethod("kolvan.velcrest.write2", c.status, target.Url("url"));
        log.Clear();
        EXPECT_TRUE(sending.Send2("<invoice>patient</invoice>").empty());
        EXPECT_TRUE(sending.HasError());
        EXPECT_TRUE(log.Contains(kPostRefused + target.Url("url") + "]")) << log.Text();
        EXPECT_TRUE(listed.Requests().empty());
    }
    ExpectAllThroughProxy(setup.hin, tc);
}

TEST_F(RedirectNet, DownloadsFollowOnlyToWhitelistedHosts) {
    const std::string off = HostOf(offList), on = HostOf(listed);
    struct Case {
        const char* name;
        int status;
        std::string target;
        bool follows;
        std::string shown;  // the target as the ERROR record names it
    };
    const Case cases[] = {
        {"302 off the list", 302, "http://" + off + "/down/config/kolvan.xml", false, ""},
        {"307 off the list", 307, "http://" + off + "/down/config/kolvan.xml", false, ""},
        {"off the list, a listed host as user information", 302,
         "http://" + on + "@" + off + "/down/config/kolvan.xml", false,
         "http://" + off + "/down/config/kolvan.xml"},
        {"off the list, with a password", 307, "http://kv:s3cret@" + off + "/down/config/kolvan.xml", false,
         "http://" + off + "/down/config/kolvan.xml"},
        {"302 to a listed host", 302, "http://" + on + "/down/config/kolvan.xml", true, ""},
        {"307 to a listed host", 307, "http://" + on + "/down/config/kolvan.xml", true, ""},
        {"relative, same host", 302, "/down/config/kolvan.xml", true, ""},
    };
    auto http = DownloadClient();
    HttpDocumentLoader loader(http, tc.Url("down") + "/config");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = c.shown.empty() ? c.target : c.shown;
        const size_t atListed = listed.Requests().size();

        // The HTTP client of a download, and the update download's.
        Redirect(tc, "/down/config/kolvan.xml", c.status, c.target);
        LogCapture log;
        const int status = http->Get(tc.Url("down") + "/config/kolvan.xml");
        if (c.follows) {
            EXPECT_EQ(status, 200);
            EXPECT_NE(http->Reply().find("<"), std::string::npos);
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_TRUE(log.Contains(kGetRefused + shown + "]")) << log.Text();
            EXPECT_FALSE(log.Contains("s3cret")) << log.Text();
        }

        // A document loader on that client.
        Redirect(tc, "/down/config/kolvan.xml", c.status, c.target);
        log.Clear();
        if (c.follows) {
            EXPECT_NE(loader.LoadDocument("kolvan.xml").find("<"), std::string::npos);
        } else {
            EXPECT_THROW(loader.LoadDocument("kolvan.xml"), dorvel::common::RuntimeException);
            EXPECT_TRUE(log.Contains(kGetRefused + shown + "]")) << log.Text();
        }
        const bool toListed = c.target.find(on) == 7;
        EXPECT_EQ(listed.Requests().size(), atListed + (c.follows && toListed ? 2 : 0));
    }
    ExpectAllThroughProxy(setup.hin, tc);
    ExpectAllThroughProxy(setup.hin, listed);
}

TEST_F(RedirectNet, EveryHopIsChecked) {
    auto http = DownloadClient();
    CredentialHttpLoader certs(http, tc.Url("cert"), "crt");

    // Listed, then listed again: the certificate arrives.
    Redirect(tc, "/certs/tc1-main.crt", 307, listed.Url("cert") + "/hop.crt");
    Redirect(listed, "/certs/hop.crt", 302, tc.Url("cert") + "/tc1-main.crt");
    EXPECT_EQ(certs.LoadDocument("tc1-main"), ReadFile(FixturePath("trustcenter/certs/tc1-main.crt")));

    // Listed, then off the list: refused at the second hop.
    Redirect(tc, "/certs/tc1-main.crt", 302, listed.Url("cert") + "/hop.crt");
    Redirect(listed, "/certs/hop.crt", 307, offList.Url("cert") + "/tc1-main.crt");
    LogCapture log;
    EXPECT_THROW(certs.LoadDocument("tc1-main"), dorvel::common::RuntimeException);
    EXPECT_TRUE(log.Contains(kGetRefused + offList.Url("cert") + "/tc1-main.crt]")) << log.Text();
    EXPECT_EQ(listed.Requests().size(), 2u);
}

TEST_F(RedirectNet, WithoutSecurityClientTheProxyFollowsNone) {
    // A client set up with the proxy alone cannot tell a secure host: it
    // follows no redirect, not even to a listed one.
    HttpClient http(sec->GetProxyHost(), sec->GetProxyPort());
    Redirect(tc, "/down/config/kolvan.xml", 302, listed.Url("down") + "/config/kolvan.xml");
    LogCapture log;
    EXPECT_EQ(http.Get(tc.Url("down") + "/config/kolvan.xml"), -1);
    EXPECT_TRUE(log.Contains(kGetRefused + listed.Url("down") + "/config/kolvan.xml]")) << log.Text();
    EXPECT_TRUE(listed.Requests().empty());
}
