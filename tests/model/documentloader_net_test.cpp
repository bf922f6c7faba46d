#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Exception.h"
#include "model/Config.h"
#include "model/DocumentLoader.h"
#include "tests/support/ModelSupport.h"

using namespace dorvel::kolvan;

namespace {

class ReferenceNetTest : public kvtest::ModelTest {};

// A listening socket on 127.0.0.1 that nobody should ever connect to.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    std::string Url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    bool Contacted() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 200) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

TEST_F(ReferenceNetTest, UnresolvedReferencesNeverGoToTheNetwork) {
    Listener listener;
    auto config = std::make_shared<Config>();
    RefDocumentLoader::Init(config);
    RefDocumentLoader::RegisterRefDocLoader(
        std::make_shared<FileMapDocumentLoader>(std::map<std::string, std::string>{}));

    XsdDoc schema(std::string(R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
        targetNamespace="urn:a" xmlns:r="urn:remote">
      <xs:import namespace="urn:remote" schemaLocation=")") + listener.Url("remote.xsd") + R"("/>
      <xs:element name="a" type="r:remoteType"/></xs:schema>)");
    EXPECT_EQ(nullptr, schema.get_doc());

    EXPECT_THROW(XslDoc(std::string(R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
        <xsl:include href=")") + listener.Url("remote.xsl") + R"("/></xsl:stylesheet>)"),
                 dorvel::common::RuntimeException);

    EXPECT_FALSE(listener.Contacted());
    EXPECT_NE(std::string::npos, Log().find(listener.Url("remote.xsd")));
}
