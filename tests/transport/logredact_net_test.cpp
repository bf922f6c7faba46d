// What the transport layer writes to the diagnostic log of what the peers
// send and of the addresses it is given: a reply body only as its first 200
// bytes on one line, a URL never with its user information. Against the HIN
// and Trust Center stand-ins.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "foundation/LogRedact.h"
#include "tests/support/LogCapture.h"
#include "tests/support/VelcrestSetup.h"
#include "transport/HttpClient.h"
#include "transport/HttpDocumentLoader.h"

using dorvel::common::RuntimeException;
using namespace dorvel::kolvan;
using namespace kvtest;

namespace {

// A reply body with line breaks and other control characters early, and a
// tail that must never reach the log.
const std::string kBody = "first line\r\nsecond\tline\x1b[31m " + std::string(300, 'b') + "TAIL-NOT-LOGGED";

// An XML-RPC reply that cannot be read, with the same kind of tail.
const std::string kUnreadable =
    "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><base64>%%%</base64></value></param>"
    "</params></methodResponse>\n<!-- " + std::string(300, 'b') + "TAIL-NOT-LOGGED -->";

std::string Excerpt(const std::string& body = kBody) {
    std::string head = body.substr(0, 200);
    for (char& c : head)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return head + "...";
}

// Every record of the text is one line that begins with a record's header.
void ExpectOneLinePerRecord(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(text.compare(start, 1, "["), 0) << text.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace

TEST_F(VelcrestTest, ReplyBodiesReachTheLogAsTheirFirstBytes) {
    // A status other than 200 at the Trust Center.
    auto vc = Client();
    Method("kolvan.session.new", "{\"status\": 500, \"body\": " + JsonQuote(kBody) + ", \"times\": 1}");
    LogCapture log;
    EXPECT_FALSE(vc->Connect("kolvan", "tamber"));
    EXPECT_TRUE(log.Contains("[VelcrestClient::SendRequest][code: 500: response: " + Excerpt() + "]\n"))
        << log.Text();

    // A reply of status 200 that is no XML-RPC reply: the exception, which its
    // catchers log, carries the same excerpt.
    Method("kolvan.session.new", "{\"raw\": " + JsonQuote(kUnreadable) + ", \"times\": 1}");
    try {
        vc->Connect("kolvan", "tamber");
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.Message(), "VelcrestClient::SendRequest: xmlrpc fault: " + Excerpt(kUnreadable));
    }

    // The HIN client's interface answering with an error.
    setup.hin.Control("{\"paths\": {\"/clientapi/status\": {\"status\": 503, \"body\": " + JsonQuote(kBody) +
                      ", \"times\": 1}}}");
    EXPECT_FALSE(sec->IsRunning(unsigned(setup.hin.api())));
    EXPECT_TRUE(log.Contains("[HinClient::IsRunning][http code=503][error msg=" + Excerpt() + "]\n"))
        << log.Text();

    const std::string text = log.Text();
    EXPECT_EQ(text.find("TAIL-NOT-LOGGED"), std::string::npos);
    ExpectOneLinePerRecord(text);
}

TEST_F(VelcrestTest, LoggedUrlsLoseTheirUserInformation) {
    const std::string host = "127.0.0.1:" + std::to_string(tc.port());
    auto http = std::make_shared<HttpClient>(sec);
    LogCapture log;

    // The document loaders: their records and their failure.
    HttpDocumentLoader loader(http, "http://kv:s3cret@" + host + "/down/config");
    EXPECT_NE(loader.LoadDocument("kolvan.xml").find("<"), std::string::npos);
    try {
        loader.LoadDocument("missing.xml");
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.Message(),
                  "HttpDocumentLoader::LoadDocument: unable to load: http://" + host + "/down/config/missing.xml");
    }
    for (const std::string& record :
         {"[HttpDocumentLoader::HttpDocumentLoader][create: base_path_=http://" + host + "/down/config]",
          "[HttpDocumentLoader::LoadDocument][url=http://" + host + "/down/config/kolvan.xml]",
          "[HttpDocumentLoader::LoadDocument][successful load: http://" + host + "/down/config/kolvan.xml]"})
        EXPECT_TRUE(log.Contains(record)) << record << "\n" << log.Text();

    // The Velcrest client: its Trust Center's address, and a session URL off
    // the whitelist.
    VelcrestClient vc(sec, "http://kv:s3cret@" + host + "/rpc/center");
    EXPECT_NE(vc.QueryMinVersion(), nullptr);
    EXPECT_TRUE(log.Contains("[VelcrestClient::QueryMinVersion][connection_uri_=http://" + host + "/rpc/center]"))
        << log.Text();
    Method("kolvan.session.new", "{\"value\": {\"session\": \"s\", \"url\": \"http://kv:s3cret@evil.invalid/w\", "
                                 "\"url2\": " + JsonQuote(tc.Url("url2")) + "}, \"times\": 1}");
    EXPECT_FALSE(vc.Connect("kolvan", "tamber"));
    EXPECT_TRUE(log.Contains("[VelcrestClient::Connect][url is not secure: http://evil.invalid/w]")) << log.Text();

    EXPECT_EQ(log.Text().find("s3cret"), std::string::npos) << log.Text();
}
