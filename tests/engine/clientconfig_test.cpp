// The client configuration's folder layout with the day folders, its locations,
// its trust-centre selection, and its reads while another thread writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "foundation/Exception.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/TestSupport.h"

using dorvel::common::Path;
using dorvel::kolvan::CenterInfo;
using dorvel::kolvan::ClientConfig;

namespace {

std::shared_ptr<CenterInfo> Centre(int id, const std::string& label) {
    auto centre = std::make_shared<CenterInfo>();
    centre->set_id(id);
    centre->set_label_new(label);
    return centre;
}

}  // namespace

TEST(ClientConfig, FolderLayoutAndDayFolders) {
    kvtest::EngineEnv env;
    const std::string w = env.Home() + "/w/";
    env.SetPreference("workDir", w);
    auto core = env.Start();
    auto config = core->get_config();

    core->set_session("");  // before the first accepted message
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
    ASSERT_EQ(::chmod(w.c_str(), 0755), 0);
    env.SetPreference("workDir", w);
    const mode_t previous = ::umask(022);
    auto core = env.Start();
    core->set_session("2013-04-09");
    core->get_logger()->Log(dorvel::kolvan::mlInfo, dorvel::kolvan::mcModule, dorvel::kolvan::moPReader, 0, "a.xml", "made the log folder");
    ::umask(previous);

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
    config.set_current_center_by_label("one");
    EXPECT_EQ(config.get_current_center()->get_id(), 1);
    config.SetDefaultTrustCenter();  // back to 2, not to the 1 stored meanwhile
    EXPECT_EQ(config.get_current_center()->get_id(), 2);
    EXPECT_EQ(config.GetOptionInt("trustCenterID", -1), 2);
}

TEST(ClientConfig, AFolderThatCannotBeMadeFailsTheConstruction) {
    kvtest::EngineEnv env;
    kvtest::WriteFile(env.Home() + "/plain", "a file");
    env.SetPreference("workDir", env.Home() + "/plain/w");
    EXPECT_THROW(ClientConfig config(nullptr), dorvel::common::FileException);
}

// The main thread reads the settings and the centres while a worker changes the
// work folder and empties and refills the configuration: every read sees one
// whole value (run under ThreadSanitizer as well).
TEST(ClientConfig, ReadsWhileAnotherThreadWrites) {
    kvtest::EngineEnv env;
    ClientConfig config(nullptr);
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
    while (!done || reads == 0) {
        const std::string input = config.get_path_input().ToString();
        EXPECT_TRUE(input == env.DefaultWork() + "input/" || input == a + "input/" || input == b + "input/")
            << input;
        for (const auto& centre : config.get_center_list())
            EXPECT_TRUE(centre->get_id() == 1 || centre->get_id() == 2);
        if (auto current = config.get_current_center()) {
            EXPECT_FALSE(current->get_label_new().empty());
        }
        const std::string down = config.get_url_down();
        EXPECT_TRUE(down.empty() || down == "http://a" || down == "http://bb") << down;
        ++reads;
    }
    writer.join();
}
