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
