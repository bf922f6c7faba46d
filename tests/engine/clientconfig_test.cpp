// The client configuration's folder layout with the day folders, its locations,
// its trust-centre selection, and its reads while another thread writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "foundation/Exception.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using dorvel::common::Path;
using dorvel::kolvan::CenterInfo;
using dorvel::kolvan::ClientConfig;

namespace {

// Exercises ClientConfig on its own and inside a started engine: which folders and locations it
// derives, which centre is current, what reaches the preferences file, and how reads fare beside a
// writing thread. Each test has its own EngineEnv, whose preferences must be set before the
// configuration is constructed. Centres are added afterwards, since a selection can only find
// those already in the list. The case of preferences that cannot be written runs in a child
// process, because it gives up root for good.
std::shared_ptr<CenterInfo> Centre(int id, const std::string& label) {
    auto centre = std::make_shared<CenterInfo>();
    centre->set_id(id);
    centre->set_label_new(label);
    return centre;
}

}  // namespace

// The day folders follow the core's session, so this needs a started engine and not a bare
// ClientConfig. Of the rows, only err, archive and the answers archive gain the session as a last
// folder; the duplicate log stays directly in the work folder.
TEST(ClientConfig, FolderLayoutAndDayFolders) {
    kvtest::EngineEnv env;
    const std::string w = env.Home() + "/w/";
    env.SetPreference("workDir", w);
    auto core = env.Start();
    auto config = core->get_config();

    core->set_session("");  // before the first accepted message
    // Each row holds a call and not a path, so the same table can be read once before the session
    // is set and once after.
    struct Row {
        const char* what;
        std::function<Path()> get;
        std::string before;  // session empty
        std::string after;   // session 2013-04-09
    } rows[] = {
        {"work", [&] { return config->get_path_work(); }, w, w},
        {"log", [&] { return config->get_path_log(); }, w + "logs/", w + "logs/"},
        {"input", [&] { return config->get_path_input(); }, w + "input/", w + "input/"},
        {"valid", [&] { return config->get_path_valid(); }, w + "valid/", w + "valid/"},
        {"output", [&] { return config->get_path_output(); }, w + "output/", w + "output/"},
        {"err", [&] { return config->get_path_err(); }, w + "err/", w + "err/2013-04-09/"},
        {"archive", [&] { return config->get_path_archive(); }, w + "archive/", w + "archive/2013-04-09/"},
        {"answers archive", [&] { return config->get_path_archive_response(); },
         w + "responses-archive/", w + "responses-archive/2013-04-09/"},
        {"duplicate log", [&] { return config->get_duplicate_log_file(); }, w + "kolvan.log",
         w + "kolvan.log"},
        {"app data", [&] { return config->get_path_app_data(); }, env.AppData(), env.AppData()},
        {"credentials", [&] { return config->get_path_temp_credentials(); }, env.AppData() + "ccache/",
         env.AppData() + "ccache/"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.get().ToString(), row.before) << row.what;
    core->set_session("2013-04-09");
    for (const Row& row : rows) EXPECT_EQ(row.get().ToString(), row.after) << row.what;
    EXPECT_FALSE(kvtest::FileExists(w + "err/2013-04-09"));  // the getters create nothing
}

// The folders that the engine makes for invoices, answers, logs and its own
// data are the user's alone; a folder the user made keeps its mode.
TEST(ClientConfig, FoldersItCreatesAreTheUsersAlone) {
    kvtest::EngineEnv env;
    const std::string w = env.Home() + "/chosen/";
    ASSERT_EQ(::mkdir(w.c_str(), 0755), 0);
    // The mode given to mkdir is cut by the umask in force; chmod sets 0755 whatever that was.
    ASSERT_EQ(::chmod(w.c_str(), 0755), 0);
    env.SetPreference("workDir", w);
    // Under 022 a folder made with the common mode 0777 would come out as 0755. The 0700 expected
    // below therefore has to come from the engine and not from a strict umask of whoever runs the
    // test.
    const mode_t previous = ::umask(022);
    auto core = env.Start();
    core->set_session("2013-04-09");
    // Constructing the configuration does not make logs/; this entry does, so that the folder is
    // there to be checked.
    core->get_logger()->Log(dorvel::kolvan::mlInfo, dorvel::kolvan::mcModule, dorvel::kolvan::moPReader, 0, "a.xml", "made the log folder");
    ::umask(previous);

    // Gives the permission bits alone, without the file type, and -1 for a path that cannot be
    // read, so a missing folder fails the comparison.
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    EXPECT_EQ(mode(w), 0755) << "the user's own folder";
    for (const std::string& folder :
         {env.AppData(), env.AppData() + "ccache/", env.DefaultWork(), env.DefaultWork() + "Rechnungen/",
          env.DefaultWork() + "Antworten/", w + "input/", w + "valid/", w + "output/", w + "err/",
          w + "responses/", w + "logs/"})
        EXPECT_EQ(mode(folder), 0700) << folder;
}

TEST(ClientConfig, ChangedWorkFolderMovesTheDerivedFoldersOnly) {
    kvtest::EngineEnv env;
    ClientConfig config(nullptr);
    // Taken before the change, as the values to compare with: the invoice and answer folders are
    // options of their own and must not follow the work folder.
    const Path invoice = config.get_path_invoice(), response = config.get_path_response();
    const std::string moved = env.Home() + "/moved/";
    config.set_path_work(Path(moved, true));
    EXPECT_EQ(config.get_path_log().ToString(), moved + "logs/");
    EXPECT_EQ(config.get_path_output().ToString(), moved + "output/");
    EXPECT_EQ(config.get_path_err().ToString(), moved + "err/");
    EXPECT_EQ(config.get_path_archive().ToString(), moved + "archive/");
    EXPECT_EQ(config.get_path_invoice().ToString(), invoice.ToString());
    EXPECT_EQ(config.get_path_response().ToString(), response.ToString());
    EXPECT_FALSE(kvtest::FileExists(moved));
}

TEST(ClientConfig, LocationsFromTheOptionsElseFromTheConfiguration) {
    struct Row {
        const char* down_option;  // nullptr: not stored
        const char* cert_option;
        std::string down_config, down_schema, down_transformer, cert;
    } rows[] = {
        {nullptr, nullptr, "http://tc/down/config", "http://tc/down/schemas/",
         "http://tc/down/transformers/", "http://tc/certs"},
        {"http://mine", "http://mycerts", "http://mine/config", "http://mine/schemas/",
         "http://mine/transformers/", "http://mycerts"},
        {"", "", "http://tc/down/config", "http://tc/down/schemas/", "http://tc/down/transformers/",
         "http://tc/certs"},
    };
    for (const Row& row : rows) {
        kvtest::EngineEnv env;
        if (row.down_option) env.SetPreference("downUrl", row.down_option);
        if (row.cert_option) env.SetPreference("certUrl", row.cert_option);
        ClientConfig config(nullptr);
        config.set_url_down("http://tc/down");
        config.set_url_cert("http://tc/certs");
        SCOPED_TRACE(row.down_config);
        EXPECT_EQ(config.get_url_down_config(), row.down_config);
        EXPECT_EQ(config.get_url_down_schema(), row.down_schema);
        EXPECT_EQ(config.get_url_down_transformer(), row.down_transformer);
        EXPECT_EQ(config.get_url_cert(), row.cert);
        // The configuration's own locations stay readable through its base.
        EXPECT_EQ(static_cast<const dorvel::kolvan::Config&>(config).get_url_down(), "http://tc/down");
    }
}

TEST(ClientConfig, DefaultTrustCentreIsTheOneReadAtConstruction) {
    kvtest::EngineEnv env;
    env.SetPreference("trustCenterID", 2);
    ClientConfig config(nullptr);
    config.AddCenter(Centre(1, "one"));
    config.AddCenter(Centre(2, "two"));
    // This choice is stored as well, so the preferences now say 1 while the configuration still
    // remembers the 2 it read at its construction. SetDefaultTrustCenter goes by the remembered id
    // and stores it again.
    config.set_current_center_by_label("one");
    EXPECT_EQ(config.get_current_center()->get_id(), 1);
    config.SetDefaultTrustCenter();  // back to 2, not to the 1 stored meanwhile
    EXPECT_EQ(config.get_current_center()->get_id(), 2);
    EXPECT_EQ(config.GetOptionInt("trustCenterID", -1), 2);
}

TEST(ClientConfig, AFolderThatCannotBeMadeFailsTheConstruction) {
    kvtest::EngineEnv env;
    kvtest::WriteFile(env.Home() + "/plain", "a file");
    // The parent of the work folder is a regular file, so creating it fails for root too, which a
    // folder without write permission would not ensure.
    env.SetPreference("workDir", env.Home() + "/plain/w");
    EXPECT_THROW(ClientConfig config(nullptr), dorvel::common::FileException);
}

// The main thread reads the settings and the centres while a worker changes the
// work folder and empties and refills the configuration: every read sees one
// whole value (run under ThreadSanitizer as well).
TEST(ClientConfig, ReadsWhileAnotherThreadWrites) {
    kvtest::EngineEnv env;
    ClientConfig config(nullptr);
    // The two folders differ in length as well as in letters, so a value mixed from both would
    // match none of the accepted texts.
    const std::string a = env.Home() + "/a/", b = env.Home() + "/bb/";
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i) {
            config.set_path_work(Path(i % 2 ? a : b, true));
            config.Reset();
            config.AddCenter(Centre(1, "one"));
            config.AddCenter(Centre(2, "two"));
            config.set_current_center_by_id(1 + i % 2);
            config.set_url_down(i % 2 ? "http://a" : "http://bb");
        }
        done = true;
    });
    int reads = 0;
    // The second condition ensures one pass even if the writer is done before the first read. The
    // checks inside are EXPECTs: an ASSERT would return with the thread still joinable, and its
    // destructor would then end the process.
    while (!done || reads == 0) {
        const std::string input = config.get_path_input().ToString();
        EXPECT_TRUE(input == env.DefaultWork() + "input/" || input == a + "input/" || input == b + "input/")
            << input;
        // A read may fall between Reset and the refill, so an empty or half-filled list is
        // accepted; only the centres found in it are checked.
        for (const auto& centre : config.get_center_list())
            EXPECT_TRUE(centre->get_id() == 1 || centre->get_id() == 2);
        // No centre at all is accepted here too, but one that is current must already carry its
        // label.
        if (auto current = config.get_current_center()) {
            EXPECT_FALSE(current->get_label_new().empty());
        }
        // Empty stands for the moment after Reset and before the location is set again.
        const std::string down = config.get_url_down();
        EXPECT_TRUE(down.empty() || down == "http://a" || down == "http://bb") << down;
        ++reads;
    }
    // The writer uses config and the strings by reference, so it has to end before they go out of
    // scope.
    writer.join();
}

// ---------------------------------------------------------------- settings the preferences cannot keep

namespace {

// The preferences file as it stands: its inode, modification time and bytes.
std::string FileStamp(const std::string& path) {
    // The parts catch different kinds of write: replacing the file by another changes the inode,
    // rewriting it in place changes the time even when the bytes stay equal. A missing file gives
    // "none", which equals no real stamp.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "none";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "\n" + kvtest::ReadFile(path);
}

}  // namespace

// Run by ClientConfig.ASettingThePreferencesCannotKeepIsReportedAndNotTaken,
// with KV_CASE=full (a write past RLIMIT_FSIZE fails, as on a full disk) or
// KV_CASE=readonly (the preferences folder cannot be written; as root the
// child runs as nobody, for whom the mode counts, in an environment made, with
// the fixtures it copies, before root was dropped).
TEST(ClientConfigChild, DISABLED_SettersWhenThePreferencesCannotBeWritten) {
    const std::string how = std::getenv("KV_CASE");
    kvtest::EngineEnv env;
    if (how == "readonly" && kvtest::IsRoot()) {
        ASSERT_TRUE(kvtest::HandToNobodyAndDropRoot(env.Home())) << "cannot drop root";
    }
    ClientConfig config(nullptr);
    config.AddCenter(Centre(1, "one"));
    config.AddCenter(Centre(2, "two"));
    ASSERT_TRUE(config.choose_center_by_id(1));
    const std::string folder = env.Home() + "/chosen/";

    const struct {
        const char* what;
        const char* key;
        std::function<bool()> set;
        std::function<std::string()> get;  // the value in effect
    } rows[] = {
        {"debug", "debug", [&] { return config.set_debug(true); }, [&] { return std::to_string(config.get_debug()); }},
        {"archive", "withArchive", [&] { return config.set_archive(false); },
         [&] { return std::to_string(config.get_archive()); }},
        {"login", "asasLogin", [&] { return config.set_sec_client_login("aaa.bbb"); },
         [&] { return config.get_sec_client_login(); }},
        {"work folder", "workDir", [&] { return config.set_path_work(Path(folder, true)); },
         [&] { return config.get_path_work().ToString() + " " + config.get_path_output().ToString(); }},
        {"invoice folder", "inputDir", [&] { return config.set_path_invoice(Path(folder, true)); },
         [&] { return config.get_path_invoice().ToString(); }},
        {"answer folder", "outputDir", [&] { return config.set_path_response(Path(folder, true)); },
         [&] { return config.get_path_response().ToString(); }},
        {"ZSR filter", "zsrDownFilter", [&] { return config.set_zsr_down_filter(" 12345 "); },
         [&] { return config.get_zsr_down_filter(); }},
        {"centre", "trustCenterID", [&] { return config.choose_center_by_id(2); },
         [&] { return std::to_string(config.get_current_center()->get_id()); }},
    };
    const std::string prefs = env.PreferencesFile();
    const std::string stored_before = FileStamp(prefs);
    std::vector<std::string> in_effect;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string before = row.get();
        const std::string option = config.GetOption(row.key, "?") + std::to_string(config.GetOptionInt(row.key, -1)) +
                                   std::to_string(config.GetOptionBool(row.key, false));
        {
            std::optional<kvtest::FileSizeLimit> full;
            if (how == "full") full.emplace(64);
            if (how == "readonly") {
                ASSERT_EQ(::chmod((env.Home() + "/config/kolvan").c_str(), 0500), 0);
            }
            kvtest::LogCapture log;
            EXPECT_FALSE(row.set());
            EXPECT_TRUE(log.Contains(std::string("[ClientConfig][") + row.key + " not stored")) << log.Text();
            if (how == "readonly") {
                ASSERT_EQ(::chmod((env.Home() + "/config/kolvan").c_str(), 0700), 0);
            }
        }
        EXPECT_EQ(row.get(), before);  // the value in effect is what was stored
        EXPECT_EQ(config.GetOption(row.key, "?") + std::to_string(config.GetOptionInt(row.key, -1)) +
                      std::to_string(config.GetOptionBool(row.key, false)),
                  option);  // and so is the store's
        in_effect.push_back(before);
    }
    EXPECT_EQ(FileStamp(prefs), stored_before);

    // Writable again: the next save carries none of the refused values along,
    // and each setting is stored when it is set again.
    config.set_current_center_by_label("one");
    config.SetOption("other", "x");
    EXPECT_TRUE(config.set_zsr_down_filter("  "));
    const std::string plist = kvtest::ReadFile(prefs);
    for (const char* refused : {"aaa.bbb", "chosen", "12345"}) EXPECT_EQ(plist.find(refused), std::string::npos) << plist;
    EXPECT_NE(plist.find("<key>debug</key>\n\t<false/>"), std::string::npos) << plist;
    EXPECT_NE(plist.find("<key>withArchive</key>\n\t<true/>"), std::string::npos) << plist;
    EXPECT_NE(plist.find("<key>trustCenterID</key>\n\t<integer>1</integer>"), std::string::npos) << plist;
    EXPECT_NE(plist.find("<key>other</key>\n\t<string>x</string>"), std::string::npos) << plist;
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_TRUE(rows[i].set());
        EXPECT_NE(rows[i].get(), in_effect[i]);
    }
}

TEST(ClientConfig, ASettingThePreferencesCannotKeepIsReportedAndNotTaken) {
    const char* temp = std::getenv("TMPDIR");
    const bool readonly = !kvtest::IsRoot() || kvtest::NobodyCanReach(temp && *temp ? temp : "/tmp");
    kvtest::ExpectChildPasses("ClientConfigChild.DISABLED_SettersWhenThePreferencesCannotBeWritten",
                              readonly ? std::vector<std::string>{"KV_CASE=full", "KV_CASE=readonly"}
                                       : std::vector<std::string>{"KV_CASE=full"});
    if (!readonly) GTEST_SKIP() << "the read-only case: nobody cannot reach the temporary folder";
}

// The engine's own choice of a centre (a download selecting its centre again)
// stands when its id cannot be stored: a centre must be current.
TEST(ClientConfig, TheEnginesOwnCentreChoiceStandsWhenItCannotBeStored) {
    kvtest::EngineEnv env;
    ClientConfig config(nullptr);
    config.AddCenter(Centre(1, "one"));
    config.AddCenter(Centre(2, "two"));
    config.set_current_center_by_id(1);
    ASSERT_EQ(config.GetOptionInt("trustCenterID", -1), 1);
    {
        kvtest::FileSizeLimit full(64);
        // Unlike choose_center_by_id, which reports the failure and keeps the old centre, this
        // call takes the new centre even though its id cannot be written. The engine then runs
        // with 2 while the preferences hold 1, until save_current_center succeeds.
        config.set_current_center_by_id(2);
        EXPECT_FALSE(config.save_current_center());
    }
    EXPECT_EQ(config.get_current_center()->get_id(), 2);
    EXPECT_EQ(config.GetOptionInt("trustCenterID", -1), 1);  // what the file holds
    // The limit is gone with the block above, so the same call now writes the pending 2.
    EXPECT_TRUE(config.save_current_center());
    EXPECT_EQ(config.GetOptionInt("trustCenterID", -1), 2);
}

// A start with the settings of the start before writes nothing: the
// preferences file keeps its inode, modification time and bytes. A user's
// first start writes it once for the settings (and once for the centre).
TEST(ClientConfig, AStartWithTheSameSettingsWritesNoPreferences) {
    kvtest::EngineEnv env;
    env.SetPreference("workDir", env.Home() + "/w");  // without its "/"
    env.SetPreference("asasLogin", "aaa.bbb");
    auto core = env.Start();
    // Taken after the first start, which still has to write: it completes the missing defaults and
    // adds the "/" to the work folder.
    const std::string after_first = FileStamp(env.PreferencesFile());
    EXPECT_NE(kvtest::ReadFile(env.PreferencesFile()).find(env.Home() + "/w/</string>"), std::string::npos);
    for (int start = 0; start < 2; ++start) {
        core = env.Start();
        EXPECT_EQ(FileStamp(env.PreferencesFile()), after_first) << "start " << start + 2;
    }
    // A setter that sets what is stored writes nothing either; a change does.
    EXPECT_TRUE(core->get_config()->set_sec_client_login("aaa.bbb"));
    // True is the default that the first start stored, so this counts as no change; the false
    // further down is one.
    EXPECT_TRUE(core->get_config()->set_archive(true));
    EXPECT_TRUE(core->set_current_trust_center(core->get_config()->get_current_center()->get_id()));
    EXPECT_EQ(FileStamp(env.PreferencesFile()), after_first);
    EXPECT_TRUE(core->get_config()->set_archive(false));
    EXPECT_NE(FileStamp(env.PreferencesFile()), after_first);
}
