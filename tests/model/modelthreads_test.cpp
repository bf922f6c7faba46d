// The model's process-wide state used from several threads at once: the
// configuration of the extension functions, the reference loader's
// registrations, and shared rule expressions. Meant to be run under
// ThreadSanitizer (./build.sh tsan) as well as plainly.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/Config.h"
#include "model/CredentialCache.h"
#include "model/DocumentLoader.h"
#include "model/Rule.h"
#include "model/SMIMECrypto.h"
#include "model/XmlDoc.h"
#include "model/XsltFunction.h"
#include "tests/support/XsltSupport.h"

using namespace dorvel::kolvan;

namespace {

class ModelThreads : public kvtest::ModelTest {
protected:
    void TearDown() override {
        XsltFunction::set_config(std::weak_ptr<Config>());
        ModelTest::TearDown();
    }
};

// Runs body(i) on n threads and joins them.
template <class Body>
void OnThreads(int n, Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
    for (auto& t : threads) t.join();
}

const char* const kSchemaA = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="urn:a" xmlns:b="urn:b" elementFormDefault="qualified">
  <xs:import namespace="urn:b" schemaLocation="b.xsd"/>
  <xs:element name="root"><xs:complexType><xs:sequence>
    <xs:element ref="b:item"/></xs:sequence></xs:complexType></xs:element>
</xs:schema>)";
const char* const kSchemaB = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="urn:b" elementFormDefault="qualified">
  <xs:element name="item"><xs:complexType><xs:attribute name="code" type="xs:int"/></xs:complexType></xs:element>
</xs:schema>)";
const char* const kCommon = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template name="hello"><hello/></xsl:template></xsl:stylesheet>)";
const char* const kIncluding = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="common.xsl"/>
  <xsl:template match="/"><out><xsl:call-template name="hello"/></out></xsl:template>
</xsl:stylesheet>)";

}  // namespace

// Transformations on worker threads reach the configuration while the main
// thread replaces it: each sees a whole configuration or none.
TEST_F(ModelThreads, ExtensionFunctionsWhileTheConfigurationChanges) {
    XsltFunction::Register();
    auto config = std::make_shared<Config>();
    auto cache = std::make_shared<CredentialCache>();
    cache->set_credential_list({{kvtest::FixtureCert("tc1-main"), ""}});
    config->set_credential_cache(cache);
    XsltFunction::set_config(config);
    XslDoc stylesheet(
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
        " xmlns:kc='urn:kolvan.CCode' extension-element-prefixes='kc'>"
        "<xsl:template match='/'><out><xsl:value-of select='kc:Encrypt(/doc/a)'/></out>"
        "</xsl:template></xsl:stylesheet>");
    ASSERT_NE(nullptr, stylesheet.get_doc());
    auto source = std::make_shared<XmlDoc>(std::string("<doc><a>secret</a></doc>"));

    std::atomic<bool> done{false};
    std::thread flipper([&] {
        auto other = std::make_shared<Config>();
        other->set_credential_cache(cache);
        for (int i = 0; !done; ++i) {
            XsltFunction::set_config(i % 3 == 0 ? std::weak_ptr<Config>() : i % 3 == 1 ? other : config);
            (void)XsltFunction::get_config().lock();
        }
        XsltFunction::set_config(config);
    });
    // The failures while no configuration is set are expected; drop their texts.
    struct Quiet {
        static void Drop(void*, const char*, ...) {}
        Quiet() { xsltSetGenericErrorFunc(nullptr, &Drop); }
        ~Quiet() { xsltSetGenericErrorFunc(nullptr, nullptr); }
    } quiet;
    OnThreads(4, [&](int) {
        for (int k = 0; k < 10; ++k) {
            XmlDocPtr result = stylesheet.Transform(source);
            if (!result) continue;  // no configuration at that moment
            EXPECT_NE(std::string::npos, result->ToString().find("<out>MII"));
        }
    });
    done = true;
    flipper.join();
    XmlDocPtr last = stylesheet.Transform(source);
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(std::string::npos, last->ToString().find("secret"));
    EXPECT_NE(std::string::npos, last->ToString().find("<out>MII"));  // a DER block
}

// Schemas and stylesheets compiled on several threads resolve their references
// through the loader while the main thread registers loaders and configurations.
TEST_F(ModelThreads, ReferencesResolveOnManyThreads) {
    auto config = std::make_shared<Config>();
    auto loader = std::make_shared<FileMapDocumentLoader>(std::map<std::string, std::string>{
        {"a.xsd", kSchemaA}, {"b.xsd", kSchemaB}, {"common.xsl", kCommon}});
    RefDocumentLoader::Init(config);
    RefDocumentLoader::RegisterRefDocLoader(loader);

    std::atomic<bool> done{false};
    std::thread registrar([&] {
        for (int i = 0; !done && i < 2000; ++i) {
            RefDocumentLoader::Init(config);
            RefDocumentLoader::RegisterRefDocLoader(loader);
        }
    });
    const std::string valid = R"(<root xmlns="urn:a"><item xmlns="urn:b" code="1"/></root>)";
    const std::string invalid = R"(<root xmlns="urn:a"><item xmlns="urn:b" code="x"/></root>)";
    OnThreads(4, [&](int i) {
        for (int k = 0; k < 5; ++k) {
            if ((i + k) % 2 == 0) {
                XsdDoc schema{std::string(kSchemaA)};
                ASSERT_NE(nullptr, schema.get_doc());
                EXPECT_TRUE(schema.Validate(std::make_shared<XmlDoc>(valid)));
                EXPECT_FALSE(schema.Validate(std::make_shared<XmlDoc>(invalid)));
            } else {
                XslDoc stylesheet{std::string(kIncluding)};
                ASSERT_NE(nullptr, stylesheet.get_doc());
                XmlDocPtr out = stylesheet.Transform(std::make_shared<XmlDoc>(std::string("<a/>")));
                ASSERT_NE(nullptr, out);
                EXPECT_NE(std::string::npos, out->ToString().find("<out><hello/></out>"));
            }
        }
    });
    done = true;
    registrar.join();
}

// One rule expression matched on several threads at once, the first match of
// each included.
TEST_F(ModelThreads, SharedRuleExpressions) {
    for (int round = 0; round < 20; ++round) {
        RuleRegex regex("urn:kolvan:invoice:5\\.0");
        std::atomic<int> matched{0};
        OnThreads(4, [&](int i) {
            if (regex.IsValid(i % 2 ? "<x xmlns='URN:KOLVAN:INVOICE:5.0'/>" : "urn:kolvan:invoice:4.0"))
                ++matched;
        });
        EXPECT_EQ(matched, 2);
    }
}
