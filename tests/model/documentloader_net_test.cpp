/*
 * Checks that a schema import and a stylesheet include with an http address fail when the
 * registered loader cannot answer them, instead of being fetched.
 */
#include <gtest/gtest.h>

#include "foundation/Exception.h"
#include "model/Config.h"
#include "model/DocumentLoader.h"
#include "tests/support/HttpPeer.h"
#include "tests/support/ModelSupport.h"

using namespace dorvel::kolvan;

namespace {

class ReferenceNetTest : public kvtest::ModelTest {};

}  // namespace

TEST_F(ReferenceNetTest, UnresolvedReferencesNeverGoToTheNetwork) {
    // A peer that nobody should ever reach; were it reached, it would log the
    // request and answer 404.
    kvtest::HttpScriptPeer remote(kvtest::script::Connections(
        {{kvtest::script::Send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")}}));
    auto config = std::make_shared<Config>();
    RefDocumentLoader::Init(config);
    // An empty map answers each name with an empty text, which counts as not found, so both
    // references stay unresolved.
    RefDocumentLoader::RegisterRefDocLoader(
        std::make_shared<FileMapDocumentLoader>(std::map<std::string, std::string>{}));

    XsdDoc schema(std::string(R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
        targetNamespace="urn:a" xmlns:r="urn:remote">
      <xs:import namespace="urn:remote" schemaLocation=")") + remote.Url("/remote.xsd") + R"("/>
      <xs:element name="a" type="r:remoteType"/></xs:schema>)");
    // The element's type lives in the imported namespace, so the schema cannot compile without the
    // import. A failed schema leaves a null document, while a failed stylesheet throws from its
    // constructor.
    EXPECT_EQ(nullptr, schema.get_doc());

    EXPECT_THROW(XslDoc(std::string(R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
        <xsl:include href=")") + remote.Url("/remote.xsl") + R"("/></xsl:stylesheet>)"),
                 dorvel::common::RuntimeException);

    EXPECT_TRUE(remote.Requests().empty());
    // Shows that the import was really attempted, so the empty request list means something.
    EXPECT_NE(std::string::npos, Log().find(remote.Url("/remote.xsd")));
}
