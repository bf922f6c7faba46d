// Every option of the client configuration with its default, its stored key and
// its type, as Python's plistlib reads the preferences file.
#include <gtest/gtest.h>

#include <string>

#include "engine/ClientConfig.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"

using dorvel::common::Path;
using dorvel::kolvan::ClientConfig;
using kvtest::Json;

namespace {

// Checks what ClientConfig leaves in the preferences file by having Python parse it, so keys,
// types and values are judged without the engine's own reader. Each test works in a fresh
// EngineEnv; options have to be set there before the ClientConfig is constructed, since the
// construction reads them and writes the effective values back. From then on the setters change
// the file, and the file is parsed anew for each look at it.
Json Plist(const kvtest::EngineEnv& env) {
    return Json::Parse(kvtest::PlistAsJsonByPython(env.PreferencesFile()));
}

// Compares the value as text so that one signature serves strings, bools and integers: true
// becomes "true", 7 becomes "7". The conversion follows the expected type, and a type other than
// these three leaves the text empty. When the key is missing, the ASSERT returns from this helper
// only, and the caller goes on with its next key.
void ExpectValue(const Json& plist, const std::string& key, const std::string& type,
                 const std::string& text) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(plist.has(key));
    EXPECT_EQ(plist[key]["type"].str(), type);
    std::string got;
    if (type == "str") got = plist[key]["value"].str();
    if (type == "bool") got = plist[key]["value"].boolean() ? "true" : "false";
    if (type == "int") got = std::to_string(plist[key]["value"].integer());
    EXPECT_EQ(got, text);
}

}  // namespace

TEST(ClientConfigInterop, FirstStartCreatesTheFoldersAndWritesTheDefaultsBack) {
    kvtest::EngineEnv env;
    ClientConfig config(nullptr);

    const std::string work = env.DefaultWork();
    for (const std::string& folder :
         {env.AppData(), env.AppData() + "ccache/", work + "Rechnungen/", work + "Antworten/",
          work + "input/", work + "valid/", work + "output/", work + "err/", work + "responses/"})
        EXPECT_TRUE(kvtest::FileExists(folder)) << folder;
    for (const std::string& folder : {work + "logs", work + "archive", work + "responses-archive"})
        EXPECT_FALSE(kvtest::FileExists(folder)) << folder;  // made by their writers

    const Json plist = Plist(env);
    // The defaults are written out even where they are empty: asasLogin and zsrDownFilter are
    // present as empty strings, not left out.
    ExpectValue(plist, "debug", "bool", "false");
    ExpectValue(plist, "withArchive", "bool", "true");
    ExpectValue(plist, "asasLogin", "str", "");
    ExpectValue(plist, "workDir", "str", work);
    ExpectValue(plist, "inputDir", "str", work + "Rechnungen/");
    ExpectValue(plist, "outputDir", "str", work + "Antworten/");
    ExpectValue(plist, "zsrDownFilter", "str", "");
    for (const char* absent : {"downUrl", "certUrl", "forceLocalConfig", "trustCenterID"})
        EXPECT_FALSE(plist.has(absent)) << absent;
    // Seven is the number of keys checked one by one above, so a key added to the file at the
    // first start fails here until it gets its own check.
    EXPECT_EQ(plist.keys().size(), 7u);
}

TEST(ClientConfigInterop, StoredValuesAreReadAndTheEffectiveOnesWrittenBack) {
    kvtest::EngineEnv env;
    const std::string work = env.Home() + "/work";  // no trailing '/'
    env.SetPreference("debug", true);
    env.SetPreference("withArchive", false);
    env.SetPreference("asasLogin", "aaa.bbb");
    env.SetPreference("workDir", work);
    env.SetPreference("inputDir", "~/in");
    env.SetPreference("outputDir", "");  // empty: the default
    env.SetPreference("zsrDownFilter", " \tZ123456\n");
    env.SetPreference("downUrl", "http://down.example/x/");
    env.SetPreference("certUrl", "http://cert.example");
    env.SetPreference("forceLocalConfig", true);
    env.SetPreference("trustCenterID", 2);
    ClientConfig config(nullptr);

    EXPECT_TRUE(config.get_debug());
    EXPECT_FALSE(config.get_archive());
    EXPECT_EQ(config.get_sec_client_login(), "aaa.bbb");
    EXPECT_EQ(config.get_path_work().ToString(), work + "/");
    // The names cross here: the key inputDir feeds get_path_invoice and outputDir feeds
    // get_path_response, while get_path_input is derived from workDir. That is why "~/in" shows up
    // in the next check and not in this one.
    EXPECT_EQ(config.get_path_input().ToString(), work + "/input/");
    EXPECT_EQ(config.get_path_invoice().ToString(), env.Home() + "/in/");  // the tilde is HOME
    // The default for an empty outputDir lies under the default work folder, not under the workDir
    // stored above.
    EXPECT_EQ(config.get_path_response().ToString(), env.DefaultWork() + "Antworten/");
    EXPECT_EQ(config.get_zsr_down_filter(), "Z123456");
    EXPECT_EQ(config.get_url_down_config(), "http://down.example/x//config");  // joined as they are
    EXPECT_EQ(config.get_url_cert(), "http://cert.example");
    EXPECT_TRUE(config.get_force_local_config());
    EXPECT_TRUE(kvtest::FileExists(env.Home() + "/in"));

    const Json plist = Plist(env);
    ExpectValue(plist, "debug", "bool", "true");
    ExpectValue(plist, "withArchive", "bool", "false");
    ExpectValue(plist, "asasLogin", "str", "aaa.bbb");
    ExpectValue(plist, "workDir", "str", work + "/");
    ExpectValue(plist, "inputDir", "str", env.Home() + "/in/");  // written back expanded
    ExpectValue(plist, "outputDir", "str", env.DefaultWork() + "Antworten/");
    ExpectValue(plist, "zsrDownFilter", "str", "Z123456");
    // Read at the start only, never written back.
    ExpectValue(plist, "downUrl", "str", "http://down.example/x/");
    ExpectValue(plist, "forceLocalConfig", "bool", "true");
    ExpectValue(plist, "trustCenterID", "int", "2");
}

TEST(ClientConfigInterop, EverySetterStoresItsKeyAtOnce) {
    kvtest::EngineEnv env;
    ClientConfig config(nullptr);
    auto centre = std::make_shared<dorvel::kolvan::CenterInfo>();
    // The selection goes by the ids of the centres added, so 7 must be known before the rows
    // choose it; 99 is left unknown on purpose.
    centre->set_id(7);
    config.AddCenter(centre);

    struct Row {
        const char* key;
        std::function<void()> set;
        const char* type;
        std::string value;
    } rows[] = {
        {"debug", [&] { config.set_debug(true); }, "bool", "true"},
        {"withArchive", [&] { config.set_archive(false); }, "bool", "false"},
        {"asasLogin", [&] { config.set_sec_client_login(" x y "); }, "str", " x y "},
        {"workDir", [&] { config.set_path_work(Path("/srv/w", true)); }, "str", "/srv/w/"},
        {"inputDir", [&] { config.set_path_invoice(Path("/srv/in/", true)); }, "str", "/srv/in/"},
        {"outputDir", [&] { config.set_path_response(Path("/srv/out", true)); }, "str", "/srv/out/"},
        {"zsrDownFilter", [&] { config.set_zsr_down_filter("\n  \t"); }, "str", ""},
        {"trustCenterID", [&] { config.set_current_center_by_id(7); }, "int", "7"},
        {"trustCenterID", [&] { config.set_current_center_by_id(99); }, "int", "7"},  // stays
        {"trustCenterID", [&] { config.set_current_center(nullptr); }, "int", "0"},
    };
    // The rows build on each other and must keep their order: choosing 99 expects the 7 stored by
    // the row before it, and the null centre then turns that 7 into 0. The login keeps its blanks,
    // while a filter of nothing but white space is stored empty.
    for (const Row& row : rows) {
        row.set();
        ExpectValue(Plist(env), row.key, row.type, row.value);
    }
    EXPECT_FALSE(kvtest::FileExists("/srv/w/input"));  // a setter creates no folder
}
