// libxml2's and libxslt's own reports routed to the diagnostic log, each
// naming the document concerned, on the installing thread and on threads
// started later; errors a caller collects itself stay the caller's.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/Exception.h"
#include "model/XmlDoc.h"
#include "model/XmlErrors.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ModelSupport.h"

using namespace dorvel::kolvan;

namespace {

const char* const kBrokenSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="a" type="nosuchtype"/></xs:schema>)";
const char* const kSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="a" type="xs:int"/></xs:schema>)";

}  // namespace

TEST(XmlErrors, ReportsGoToTheDiagnosticLogWithTheirDocument) {
    InstallXmlErrorLog();
    kvtest::LogCapture log;
    {
        XmlErrorDocument name("broken.xsd");
        XsdDoc schema{std::string(kBrokenSchema)};
        EXPECT_EQ(nullptr, schema.get_doc());
        EXPECT_EQ("broken.xsd", XmlErrorDocument::Current());
    }
    EXPECT_EQ("", XmlErrorDocument::Current());
    EXPECT_TRUE(log.Contains("ERROR")) << log.Text();
    EXPECT_TRUE(log.Contains("[libxml2][broken.xsd] line ")) << log.Text();
    EXPECT_TRUE(log.Contains("nosuchtype")) << log.Text();

    // A thread started afterwards, and libxslt's channel.
    log.Clear();
    std::thread([] {
        XmlErrorDocument name("cut.xml");
        XmlDoc doc{std::string("<a><b></a>")};
        XmlErrorDocument::Name("bad.xsl");
        const std::string bad = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
            <xsl:template match="/"><xsl:value-of select="(("/></xsl:template></xsl:stylesheet>)";
        EXPECT_THROW(XslDoc sheet(bad), dorvel::common::RuntimeException);
    }).join();
    EXPECT_TRUE(log.Contains("[libxml2][cut.xml] line 1: ")) << log.Text();
    EXPECT_TRUE(log.Contains("[libxslt][bad.xsl] ")) << log.Text();

    // Validation errors that a caller collects reach only the caller.
    log.Clear();
    XsdDoc schema{std::string(kSchema)};
    std::vector<std::string> errors;
    EXPECT_FALSE(schema.Validate(std::make_shared<XmlDoc>(std::string("<a>x</a>")), kvtest::CollectErrors,
                                 kvtest::ErrorContext(errors)));
    EXPECT_EQ(1u, errors.size());
    EXPECT_FALSE(log.Contains("[libxml2]")) << log.Text();
}
