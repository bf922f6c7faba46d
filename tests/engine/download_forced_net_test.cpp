// The forced reload of the local configuration's schemas and stylesheets, one
// by one from the Trust Center's schema and stylesheet locations (the core
// started with forceLocalConfig): a stylesheet's xsl:include comes from the
// stylesheet location, and a reference that cannot be had fails even when a
// file of its name lies in the working folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "foundation/Localize.h"
#include "model/CredentialCache.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedClock.h"
#include "tests/support/StandinEngine.h"
#include "transport/VelcrestClient.h"

using namespace dorvel::kolvan;
using kvtest::Event;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

const bool kForced = [] {
    kvtest::StandinEngine::AddStartPreference("forceLocalConfig", true);
    return true;
}();

class ForcedReload : public kvtest::StandinEngineTest {
protected:
    std::set<std::string> Downloads() {
        std::set<std::string> paths;
        for (const auto& r : engine().tc().Requests("down")) paths.insert(r["path"].str());
        return paths;
    }
};

}  // namespace

TEST_F(ForcedReload, SchemasAndStylesheetsOneByOneWithTheirIncludes) {
    ASSERT_TRUE(kForced);
    ASSERT_TRUE(config()->get_force_local_config());
    // The SetUp's download was the forced one.
    EXPECT_TRUE(config()->Good());
    EXPECT_NE(nullptr, core()->get_vc_client());
    EXPECT_NE(nullptr, core()->get_credential_cache());
    const std::set<std::string> paths = Downloads();
    for (const char* path : {"/down/schemas/invoice_v4.xsd", "/down/schemas/invoice_v4_types.xsd",
                             "/down/schemas/invoice_v5.xsd", "/down/schemas/kv_types.xsd",
                             "/down/transformers/tc-request-v4.xsl", "/down/transformers/tc-common.xsl",
                             "/down/transformers/tc-keys-v4.xsl"})
        EXPECT_EQ(1u, paths.count(path)) << path;
    for (const char* path : {"/down/config/kolvan.xml", "/down/schemas/kolvan.xsd", "/down/kv-schemas.zip",
                             "/down/schemas/tc-common.xsl"})
        EXPECT_EQ(0u, paths.count(path)) << path;
    // Nothing is kept for the next start.
    EXPECT_FALSE(kvtest::FileExists(engine().AppData() + "/kolvan.xml"));
    EXPECT_FALSE(kvtest::FileExists(engine().AppData() + "/kolvan.xsd"));

    // The stylesheets work: an invoice goes through the whole chain.
    PutInvoice("valid-v4.xml", Work("valid"), "a.xml");
    core()->RunTransformStep();
    EXPECT_EQ(std::vector<std::string>{"a.xml"}, Names(Work("output")));
}

TEST_F(ForcedReload, AnIncludeThatCannotBeHadFailsWhateverTheWorkingFolderHolds) {
    kvtest::TempDir stray;
    WriteFile(stray.file("tc-common.xsl"), ReadFile(kvtest::FixturePath("trustcenter/transformers/tc-common.xsl")));
    engine().tc().Control("{\"paths\": {\"/down/transformers/tc-common.xsl\": {\"status\": 404}}}");
    // Due by its age: the forced reload keeps the configuration's rules.
    kvtest::ScopedClock clock(std::time(nullptr) + 40000);
    ASSERT_TRUE(core()->DownloadConfigRequired());
    ASSERT_EQ(0, ::chdir(stray.path().c_str()));
    kvtest::LogCapture log;
    core()->RunReadStep();
    ASSERT_EQ(0, ::chdir("/"));
    const std::vector<Event> events = sink_->Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(27, events[1].code);
    EXPECT_EQ("Kolvan Tamber config load exception: Kolvan::LoadOnlineConfig: Error while loading config and all "
              "dependent files",
              events[1].text);
    EXPECT_TRUE(log.Contains("[RefDocumentLoader::fileOpen][tc-common.xsl][not resolved")) << log.Text();
    EXPECT_TRUE(log.Contains("Config::ReloadDocumentCache load xsl document tc-request-v4.xsl failed")) << log.Text();
    EXPECT_FALSE(config()->Good());
    EXPECT_EQ(2u, config()->get_center_list().size());
}

// Each cache comes from its own location, whatever its documents are named: a
// stylesheet named *.xslt, or with no extension at all, from the stylesheet
// location (and what it includes with it), a schema from the schema location.
TEST_F(ForcedReload, EachCacheFromItsOwnLocationWhateverTheName) {
    const std::string stylesheet = ReadFile(kvtest::FixturePath("trustcenter/transformers/tc-request-v4.xsl"));
    const std::string schema = ReadFile(kvtest::FixturePath("trustcenter/schemas/invoice_v4.xsd"));
    const struct {
        const char* stylesheet_name;
        const char* schema_name;
    } rows[] = {
        {"tc-request-v4.xslt", "invoice_v4.xsd"},
        {"tc-request-v4", "invoice_v4.xsd"},
        {"tc-request-v4.xsl", "invoice_v4-for-xsl"},
    };
    std::time_t later = std::time(nullptr);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stylesheet_name);
        SetUp();
        // The local configuration's rule of version 4 names its documents so.
        for (const auto& rule : config()->get_rules()) {
            for (const auto& t : rule->get_transformers())
                if (t->get_name() == "tc-request-v4.xsl") t->set_name(row.stylesheet_name);
            for (const auto& v : rule->get_validators())
                if (v->get_name() == "invoice_v4.xsd") v->set_name(row.schema_name);
        }
        const std::string served = Dir() + "/served-";
        WriteFile(served + "xsl", stylesheet);
        WriteFile(served + "xsd", schema);
        engine().tc().Control("{\"paths\": {\"/down/transformers/" + std::string(row.stylesheet_name) +
                              "\": {\"file\": \"" + served + "xsl\"}, \"/down/schemas/" + row.schema_name +
                              "\": {\"file\": \"" + served + "xsd\"}}}");
        later += 40000;
        kvtest::ScopedClock clock(later);  // due by its age
        ASSERT_TRUE(core()->DownloadConfigRequired());
        core()->RunReadStep();
        ASSERT_GE(sink_->Events().size(), 2u);
        EXPECT_EQ(Event({mlInfo, mcModule, moPReader, 0, "", dorvel::common::Localize::getString(60)}),
                  sink_->Events()[1]);
        const std::set<std::string> paths = Downloads();
        for (const std::string& path : {"/down/transformers/" + std::string(row.stylesheet_name),
                                        "/down/schemas/" + std::string(row.schema_name),
                                        std::string("/down/transformers/tc-common.xsl")})
            EXPECT_EQ(1u, paths.count(path)) << path;
        for (const std::string& path : {"/down/schemas/" + std::string(row.stylesheet_name),
                                        "/down/transformers/" + std::string(row.schema_name),
                                        std::string("/down/schemas/tc-common.xsl")})
            EXPECT_EQ(0u, paths.count(path)) << path;
        EXPECT_TRUE(config()->GetXslFromCache(row.stylesheet_name));
        EXPECT_TRUE(config()->GetXsdFromCache(row.schema_name));
        // Back to the names of the configuration for the next test.
        for (const auto& rule : config()->get_rules()) {
            for (const auto& t : rule->get_transformers())
                if (t->get_name() == row.stylesheet_name) t->set_name("tc-request-v4.xsl");
            for (const auto& v : rule->get_validators())
                if (v->get_name() == row.schema_name) v->set_name("invoice_v4.xsd");
        }
        TearDown();
    }
}
