// The preferences store against Python's plistlib: what the store saves is read
// back with its types, and what plistlib writes is read by the store.
#include <gtest/gtest.h>

#include <string>

#include "engine/Options.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"

using dorvel::kolvan::MacAppOptions;
using kvtest::Json;

// Writes one value through each kind of Set, saves, and lets Python read the file, so the store's
// own getters take no part. Type and value are checked apart, because the right value alone would
// not show that a Boolean was saved as a Boolean.
TEST(MacAppOptionsInterop, SavedValuesKeepTheirTypesForPlistlib) {
    kvtest::EngineEnv env;
    MacAppOptions options;
    options.Set("text", std::string("Gen\xC3\xA8ve <&> \"x\""));
    options.Set("empty", std::string());
    // Spelled as a difference because 2147483648 does not fit an int: -2147483648 would have a
    // wider type than the int this test is about.
    options.Set("number", -2147483647 - 1);
    options.Set("on", true);
    options.Set("off", false);
    options.Save();

    const Json plist = Json::Parse(kvtest::PlistAsJsonByPython(env.PreferencesFile()));
    struct Row {
        const char* key;
        const char* type;
    } rows[] = {{"text", "str"}, {"empty", "str"}, {"number", "int"}, {"on", "bool"}, {"off", "bool"}};
    for (const Row& row : rows) EXPECT_EQ(plist[row.key]["type"].str(), row.type) << row.key;
    EXPECT_EQ(plist["text"]["value"].str(), "Gen\xC3\xA8ve <&> \"x\"");
    EXPECT_EQ(plist["empty"]["value"].str(), "");
    // A double holds each 32-bit integer exactly, so comparing for equality is sound even at the
    // lowest int.
    EXPECT_EQ(plist["number"]["value"].number(), -2147483648.0);
    EXPECT_TRUE(plist["on"]["value"].boolean());
    EXPECT_FALSE(plist["off"]["value"].boolean());
}

TEST(MacAppOptionsInterop, ReadsWhatPlistlibWrote) {
    kvtest::EngineEnv env;
    // The script takes the path from the environment, so no path has to be quoted inside Python
    // source. The variable must still be set when the command runs.
    kvtest::ScopedEnv out("KV_PLIST", env.PreferencesFile());
    const int status = kvtest::RunCommand(
        kvtest::ShellQuote(kvtest::Python()) + " -c " +
        kvtest::ShellQuote("import os, plistlib\n"
                           "p = os.environ['KV_PLIST']\n"
                           "os.makedirs(os.path.dirname(p), exist_ok=True)\n"
                           "with open(p, 'wb') as f:\n"
                           "    plistlib.dump({'workDir': '/tmp/\\u00e9t\\u00e9/', 'trustCenterID': 2,\n"
                           "                   'debug': True, 'withArchive': False,\n"
                           "                   'asasLogin': 'a\\u4e2db'}, f)\n"));
    ASSERT_EQ(status, 0);

    MacAppOptions options;
    options.Load();
    EXPECT_EQ(options.GetString("workDir"), "/tmp/\xC3\xA9t\xC3\xA9/");
    EXPECT_EQ(options.GetInt("trustCenterID"), 2);
    EXPECT_TRUE(options.GetBool("debug"));
    EXPECT_FALSE(options.GetBool("withArchive"));
    // The literal is split because a hex escape takes all hex digits that follow: "\xADb" would be
    // read as one escape.
    EXPECT_EQ(options.GetString("asasLogin"), "a\xE4\xB8\xAD" "b");
}
