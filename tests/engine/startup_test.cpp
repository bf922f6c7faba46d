// The core's start-up: one core per process, its fixed order with its
// diagnostic records, the language, a failed start that keeps no core (and its
// retry, which opens no second diagnostic log), the duplicate log as the start
// finds it, and the two "kolvan.log" files kept apart. Whatever reads the
// diagnostic log or needs the process's first start runs in a child process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "engine/StepSemaphore.h"
#include "foundation/Exception.h"
#include "foundation/Localize.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/SyscallFilters.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/ScopedClock.h"
#include "tests/support/TestSupport.h"

using namespace dorvel::kolvan;
using dorvel::common::Path;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "LEVEL unit: text" of every record of the diagnostic log.
std::vector<std::string> Records(const std::string& log) {
    std::vector<std::string> records;
    for (const auto& line : Lines(log)) {
        const size_t dash = line.find(" - 0 ");
        const size_t paren = line.find(".cpp(", dash);
        const size_t text = line.find("): ", paren);
        if (dash == std::string::npos || paren == std::string::npos || text == std::string::npos) continue;
        records.push_back(line.substr(20, 5) + " " + line.substr(dash + 5, paren - dash - 5) + ": " +
                          line.substr(text + 3));
    }
    return records;
}

// The records that begin with one of the given texts, in the log's order.
std::vector<std::string> Only(const std::vector<std::string>& records,
                              const std::vector<std::string>& starts) {
    std::vector<std::string> kept;
    for (const auto& r : records)
        for (const auto& s : starts)
            if (r.compare(0, s.size(), s) == 0) {
                kept.push_back(r);
                break;
            }
    return kept;
}


std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}


}  // namespace

// ---------------------------------------------------------------- the fixed order

// Run by Startup.FixedOrderWithItsRecords, with debug on or off.
TEST(StartupChild, DISABLED_FixedOrder) {
    const bool debug = std::getenv("KV_DEBUG") != nullptr;
    kvtest::EngineEnv env;
    env.SetPreference("debug", debug);
    env.SetPreference("trustCenterID", 2);
    // Addresses with their passwords: the records show them without.
    env.SetPreference("downUrl", "http://kv:secret1@down.example");
    env.SetPreference("certUrl", "https://kv:secret2@certs.example/c");
    auto core = env.Start();
    ASSERT_TRUE(core);

    const std::string log = kvtest::ReadFile(env.DiagnosticLog());
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    const std::vector<std::string> all = Records(log);
    const std::vector<std::string> got =
        Only(all, {"INFO  kolvan: ", "DEBUG kolvan: ", "DEBUG step_semaphore: StepSemaphore::StepSemaphore"});
    std::vector<std::string> expected = {
        "INFO  kolvan: [Kolvan::Init][starting kolvan][version 4.2.21-]",
        std::string("INFO  kolvan: [Kolvan::Init][starting kolvan][Debug mode = ") + (debug ? "1" : "0") + "]",
        "DEBUG kolvan: [Kolvan::Init][client config initialized]",
        "INFO  kolvan: [ClientConfig::ClientConfig][forceLocalConfig=0][certUrl=https://certs.example/c]"
        "[downUrl=http://down.example]",
        "DEBUG step_semaphore: StepSemaphore::StepSemaphore: semaphore kvStSem created",
        "DEBUG kolvan: [Kolvan::Init][lib xml initalized]",
        "DEBUG kolvan: [Kolvan::Init][local kolvan path found: " + env.Resources() + ", " + env.Resources() + "]",
        "DEBUG kolvan: [Kolvan::Init][load local config]",
        "INFO  kolvan: [Kolvan::Init][config loaded and validated]",
        "INFO  kolvan: [Kolvan::Init][default trust center = TC Z\xC3\xBCrich]",
        "DEBUG kolvan: [Kolvan::Init]: successfully done",
    };
    if (!debug) {
        std::vector<std::string> info;
        for (const auto& r : expected)
            if (r.compare(0, 5, "DEBUG") != 0) info.push_back(r);
        expected = info;
    }
    EXPECT_EQ(got, expected);
    // Nothing of the start reaches the diagnostic log before the logger exists.
    EXPECT_TRUE(Only(all, {"DEBUG kolvan: Kolvan::Kolvan"}).empty());
    EXPECT_TRUE(Only(all, {"DEBUG client_config: "}).empty());

    EXPECT_EQ(core->get_step_semaphore()->IsGreen(), true);
    EXPECT_EQ(core->get_lang(), "de");
    EXPECT_TRUE(core->get_sec_client() == nullptr && core->get_vc_client() == nullptr &&
                core->get_credential_cache() == nullptr && core->get_current_step() == nullptr);
    EXPECT_EQ(core->get_session(), "");
    EXPECT_TRUE(core->get_auto_update());
    EXPECT_FALSE(core->get_update_available());
    EXPECT_FALSE(core->get_response_messages_enabled());
    EXPECT_EQ(core->get_logger()->get_internal_log_path().ToString(), env.DiagnosticLog());
}

TEST(Startup, FixedOrderWithItsRecords) {
    kvtest::ExpectChildPasses("StartupChild.DISABLED_FixedOrder", {"KV_DEBUG=1", ""});
}

TEST(Startup, OneCorePerProcess) {
    kvtest::EngineEnv env;
    auto core = env.Start();
    std::remove((env.Resources() + "kolvan.xml").c_str());  // a new start-up would fail now
    EXPECT_EQ(Kolvan::Instance(), core);
    EXPECT_EQ(Kolvan::Instance(), core);
    // The core and its parts hold each other; each part knows this core.
    EXPECT_EQ(core->get_config()->get_core(), core);
}

// ---------------------------------------------------------------- failure and retry

// Run by Startup.AFailedStartKeepsNoCoreAndItsRetryOpensNoSecondLog.
TEST(StartupChild, DISABLED_FailedStartAndRetry) {
    kvtest::EngineEnv env;
    const std::string xml = kvtest::ReadFile(env.Resources() + "kolvan.xml");
    std::remove((env.Resources() + "kolvan.xml").c_str());
    dorvel::kolvan::testing::SetResourceFolder(Path(env.Resources(), true));

    EXPECT_EQ(kvtest::FailureText([] { Kolvan::Instance(); }),
              "Application exception: Kolvan init failed <- Runtime exception: GetLocalConfigPath: fatal: "
              "local kolvan xml not found");
    dorvel::log::BaseLogger* const sink = dorvel::log::Logger::getLogger();
    EXPECT_EQ(kvtest::FailureText([] { Kolvan::Instance(); }).substr(0, 41), "Application exception: Kolvan init failed");

    kvtest::WriteFile(env.Resources() + "kolvan.xml", xml);
    const auto core = Kolvan::Instance();  // tried again with a new core
    ASSERT_TRUE(core);
    EXPECT_EQ(Kolvan::Instance(), core);
    EXPECT_EQ(dorvel::log::Logger::getLogger(), sink);  // the same diagnostic sink

    // Every attempt wrote its records once into the one diagnostic log.
    const auto records = Records(kvtest::ReadFile(env.DiagnosticLog()));
    EXPECT_EQ(Only(records, {"INFO  kolvan: [Kolvan::Init][starting kolvan][version"}).size(), 3u);
    EXPECT_EQ(Only(records, {"INFO  kolvan: [Kolvan::Init][config loaded and validated]"}).size(), 1u);
    EXPECT_EQ(FolderEntries(env.AppData()), (std::vector<std::string>{"ccache", "kolvan.log"}));
}

TEST(Startup, AFailedStartKeepsNoCoreAndItsRetryOpensNoSecondLog) {
    kvtest::ExpectChildPasses("StartupChild.DISABLED_FailedStartAndRetry");
}

// ---------------------------------------------------------------- resources and language

TEST(Startup, ResourceFolderIsTheMainBundlesWithoutTheTestSeam) {
    kvtest::EngineEnv env;
    dorvel::kolvan::testing::SetResourceFolder(Path());
    dorvel::kolvan::testing::ForgetInstance();
    auto core = Kolvan::Instance();  // the build's share/kolvan/ beside the test program
    const std::string exe_folder = Path::ExePath().substr(0, Path::ExePath().rfind('/'));
    EXPECT_EQ(core->get_resource_path().ToString(), RealPath(exe_folder + "/../share/kolvan") + "/");
    EXPECT_TRUE(kvtest::FileExists(core->get_resource_path().ToString() + "kolvan.xml"));
}

TEST(Startup, LanguageFromThePreferredLanguages) {
    struct Row {
        const char* languages;  // LANGUAGE
        const char* preferred;
        const char* lang;
        int message;  // a text of the chosen table
        const char* text;
    } rows[] = {
        {"en:fr_CH:de", "fr-CH", "fr", 27, "%s d\xC3\xA9marr\xC3\xA9"},
        {"de_AT:fr", "de-AT", "de", 27, "%s gestartet"},
        {"it:en", "de", "de", 27, "%s gestartet"},
        {"", "de", "de", 27, "%s gestartet"},
        {"fr", "fr", "fr", 9, "%d Fichiers en travail"},
        {"FR:fr_BE", "fr-BE", "fr", 27, "%s d\xC3\xA9marr\xC3\xA9"},  // "FR" does not match
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.languages);
        kvtest::EngineEnv::Settings settings;
        settings.languages = row.languages;
        kvtest::EngineEnv env(settings);
        kvtest::ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", nullptr);
        EXPECT_EQ(getPreferedLanguage(), row.preferred);
        auto core = env.Start();
        EXPECT_EQ(core->get_lang(), row.lang);
        EXPECT_STREQ(dorvel::common::Localize::getString(row.message), row.text);
    }
}

// ---------------------------------------------------------------- the duplicate log

TEST(Startup, DuplicateLogAsTheStartFindsIt) {
    const std::string valid = "kvdl-1.1\nR-1|100.00|1700000000|Z123456|7601000000101|1699999000|0\n";
    struct Row {
        const char* what;
        const char* content;  // nullptr: no file
        size_t entries;
        const char* after;  // the file's content after the start
    } rows[] = {
        {"no file: an empty one is made", nullptr, 0, ""},
        {"an empty file stays", "", 0, ""},
        {"a valid file keeps its content", valid.c_str(), 1, valid.c_str()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        kvtest::EngineEnv env;
        const std::string file = env.DefaultWork() + "kolvan.log";
        if (row.content) {
            ASSERT_EQ(system(("mkdir -p " + kvtest::ShellQuote(env.DefaultWork())).c_str()), 0);
            kvtest::WriteFile(file, row.content);
        }
        auto core = env.Start();
        EXPECT_EQ(core->get_duplicate_log()->size(), row.entries);
        EXPECT_EQ(kvtest::ReadFile(file), row.after);
        EXPECT_EQ(FolderEntries(env.DefaultWork()).size(), 8u);  // the folders and kolvan.log only
    }
}

// Run by Startup.ADamagedDuplicateLogIsRenamedAside.
// With KV_FS=nolinks on a file system without hard links or the no-replace rename.
TEST(StartupChild, DISABLED_DamagedDuplicateLog) {
    if (const char* fs = std::getenv("KV_FS"); fs && std::string(fs) == "nolinks") {
        if (!kvtest::WithoutLinksOrNoReplaceRename()) GTEST_SKIP() << "no system call filter can be installed here";
        ASSERT_EQ(link("/proc/self/exe", "/nonexistent"), -1);
        ASSERT_EQ(errno, EPERM);
    }
    kvtest::ScopedTimeZone zone("Europe/Zurich");
    kvtest::ScopedClock clock(1365508800);  // 9 April 2013, 14:00
    kvtest::EngineEnv env;
    const std::string work = env.DefaultWork(), file = work + "kolvan.log";
    const std::string foreign = "not a duplicate log\nR-1|100.00|1700000000|Z|E|T|0\n";
    ASSERT_EQ(system(("mkdir -p " + kvtest::ShellQuote(work)).c_str()), 0);
    kvtest::WriteFile(file, foreign);
    // The name with the time is taken already: that file is never overwritten.
    kvtest::WriteFile(file + ".20130409-140000", "older");
    auto core = env.Start();

    EXPECT_EQ(kvtest::ReadFile(file), "");  // the empty log the start began
    EXPECT_EQ(core->get_duplicate_log()->size(), 0u);
    EXPECT_EQ(kvtest::ReadFile(file + ".20130409-140000"), "older");
    EXPECT_EQ(kvtest::ReadFile(file + ".20130409-140000-1"), foreign);  // the old bytes kept

    const auto errors = Only(Records(kvtest::ReadFile(env.DiagnosticLog())), {"ERROR kolvan: "});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "ERROR kolvan: [Kolvan::Init][duplicate log " + file +
                             " is unreadable or not a duplicate log][renamed to " + file +
                             ".20130409-140000-1][a new, empty duplicate log is started]");

    // The next damaged file of the same second gets a name of its own.
    kvtest::WriteFile(file, "again foreign\n");
    env.Start();
    EXPECT_EQ(kvtest::ReadFile(file + ".20130409-140000-2"), "again foreign\n");
    EXPECT_EQ(kvtest::ReadFile(file), "");
}

TEST(Startup, ADamagedDuplicateLogIsRenamedAside) {
    kvtest::ExpectChildPasses("StartupChild.DISABLED_DamagedDuplicateLog", {"", "KV_FS=nolinks"});
}

// Run by Startup.TheTwoLogFilesMustNotBeOne.
TEST(StartupChild, DISABLED_WorkFolderIsTheApplicationDataFolder) {
    kvtest::EngineEnv env;
    const std::string how = std::getenv("KV_CASE");
    if (how == "same") {
        env.SetPreference("workDir", env.AppData());
    } else {
        // Another name for the same folder.
        ASSERT_EQ(system(("mkdir -p " + kvtest::ShellQuote(env.AppData())).c_str()), 0);
        ASSERT_EQ(symlink(env.AppData().c_str(), (env.Home() + "/linked").c_str()), 0);
        env.SetPreference("workDir", env.Home() + "/linked/");
    }
    std::string failure;
    {
        kvtest::ScopedRedirect to_file(2, env.Home() + "/stderr");
        failure = kvtest::FailureText([&] { env.Start(); });
    }
    // The record is seen on standard error, the diagnostic log not being opened.
    const std::string seen = kvtest::ReadFile(env.Home() + "/stderr");
    EXPECT_NE(seen.find("ERROR - 0 kolvan.cpp("), std::string::npos) << seen;
    EXPECT_NE(seen.find("are one file: choose a work folder apart from the application-data folder"),
              std::string::npos)
        << seen;
    EXPECT_EQ(failure.substr(0, failure.find(" <- ")), "Application exception: Kolvan init failed");
    EXPECT_NE(failure.find("the work folder's duplicate log is the diagnostic log"), std::string::npos)
        << failure;
    // Neither log was opened on the shared file.
    EXPECT_FALSE(kvtest::FileExists(env.AppData() + "kolvan.log"));
}

TEST(Startup, TheTwoLogFilesMustNotBeOne) {
    kvtest::ExpectChildPasses("StartupChild.DISABLED_WorkFolderIsTheApplicationDataFolder",
                              {"KV_CASE=same", "KV_CASE=linked"});
}

// ---------------------------------------------------------------- the stored configuration

namespace {

std::string WithTimestamp(std::string xml, const std::string& timestamp) {
    const size_t at = xml.find("timestamp=\"") + 11;
    return xml.replace(at, xml.find('"', at) - at, timestamp);
}

// Small comments after the XML declaration until the text has at least `bytes` bytes.
std::string Grown(std::string text, size_t bytes) {
    std::string comments;
    const std::string comment = "<!--" + std::string(53, 'x') + "-->\n";
    while (text.size() + comments.size() < bytes) comments += comment;
    return text.insert(text.find("?>") + 2, "\n" + comments);
}

}  // namespace

// Run by Startup.AStoredConfigurationThatCannotBeLoadedIsSetAside, one case
// (KV_CASE) per start: the downloaded pair in the application-data folder is
// newer than the bundled one; when it does not load, or is larger than a
// download may be, both files are renamed aside (their bytes kept), one ERROR
// record names both, and the start goes on from the bundled configuration.
TEST(StartupChild, DISABLED_StoredConfiguration) {
    const std::string how = std::getenv("KV_CASE");
    kvtest::ScopedTimeZone zone("Europe/Zurich");
    kvtest::ScopedClock clock(1365508800);  // 9 April 2013, 14:00
    kvtest::EngineEnv env;
    const std::string xml = kvtest::ReadFile(env.Resources() + "kolvan.xml");
    const std::string xsd = kvtest::ReadFile(env.Resources() + "kolvan.xsd");
    const std::string newer = WithTimestamp(xml, "1809287200");
    std::string stricter = xsd;  // a schema of a later download: the document before lacks "format"
    stricter.insert(stricter.find("<xs:attribute name=\"url_cert\""),
                    "<xs:attribute name=\"format\" type=\"xs:string\" use=\"required\"/>\n      ");
    std::string invalid = newer;
    invalid.erase(invalid.find("url_cert=\""), invalid.find('"', invalid.find("url_cert=\"") + 10) + 1 -
                                                   invalid.find("url_cert=\""));
    const struct {
        const char* name;
        std::string stored_xml, stored_xsd;
        const char* why;  // nullptr: the stored pair is loaded
    } rows[] = {
        {"valid", newer, xsd, nullptr},
        {"invalid", invalid, xsd, "does not load: "},
        {"torn", newer, stricter, "does not load: "},
        {"broken", newer.substr(0, newer.size() / 2), xsd, "does not load: "},
        {"large document", Grown(newer, 5 << 20), xsd, "is larger than 4194304 bytes"},
        {"large schema", newer, Grown(xsd, 5 << 20), "is larger than 4194304 bytes"},
    };
    const auto row = std::find_if(std::begin(rows), std::end(rows), [&](const auto& r) { return how == r.name; });
    ASSERT_NE(row, std::end(rows)) << how;
    ASSERT_EQ(system(("mkdir -p " + kvtest::ShellQuote(env.AppData())).c_str()), 0);
    kvtest::WriteFile(env.AppData() + "kolvan.xml", row->stored_xml);
    kvtest::WriteFile(env.AppData() + "kolvan.xsd", row->stored_xsd);

    auto core = env.Start();
    ASSERT_TRUE(core);
    const auto errors = Only(Records(kvtest::ReadFile(env.DiagnosticLog())), {"ERROR kolvan: "});
    if (!row->why) {
        EXPECT_EQ(core->get_config()->get_timestamp(), "1809287200");
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(kvtest::ReadFile(env.AppData() + "kolvan.xml"), row->stored_xml);
        return;
    }
    EXPECT_EQ(core->get_config()->get_timestamp(), "1709287200");  // the bundled configuration
    EXPECT_EQ(core->get_config()->get_center_list().size(), 2u);
    EXPECT_EQ(core->get_config()->get_current_center()->get_id(), 1);
    const std::string document = env.AppData() + "kolvan.xml", schema = env.AppData() + "kolvan.xsd";
    EXPECT_FALSE(kvtest::FileExists(document));
    EXPECT_FALSE(kvtest::FileExists(schema));
    EXPECT_EQ(kvtest::ReadFile(document + ".20130409-140000"), row->stored_xml);  // the bytes kept
    EXPECT_EQ(kvtest::ReadFile(schema + ".20130409-140000"), row->stored_xsd);
    ASSERT_EQ(errors.size(), 1u);
    const std::string start = "ERROR kolvan: [Kolvan::LoadUntrustedConfig][the stored configuration " + document +
                              " and " + schema + " " + row->why;
    EXPECT_EQ(errors[0].substr(0, start.size()), start) << errors[0];
    const std::string end = "][renamed to " + document + ".20130409-140000 and " + schema +
                            ".20130409-140000][the bundled configuration is loaded]";
    EXPECT_EQ(errors[0].substr(errors[0].size() - std::min(errors[0].size(), end.size())), end) << errors[0];

    // The next start finds nothing to set aside.
    core = env.Start();
    EXPECT_EQ(Only(Records(kvtest::ReadFile(env.DiagnosticLog())), {"ERROR kolvan: "}).size(), 1u);
}

TEST(Startup, AStoredConfigurationThatCannotBeLoadedIsSetAside) {
    kvtest::ExpectChildPasses("StartupChild.DISABLED_StoredConfiguration",
                              {"KV_CASE=valid", "KV_CASE=invalid", "KV_CASE=torn", "KV_CASE=broken",
                               "KV_CASE=large document", "KV_CASE=large schema"});
}

// Run by Startup.WhatAnInterruptedDownloadLeftIsRemoved.
TEST(StartupChild, DISABLED_DownloadLeftovers) {
    kvtest::EngineEnv env;
    const std::string app = env.AppData();
    ASSERT_EQ(system(("mkdir -p " + kvtest::ShellQuote(app + "kolvan.xml.tmp-folder")).c_str()), 0);
    const std::vector<std::string> leftovers = {"kolvan.xml.tmp-a1B2c3", "kolvan.xsd.tmp-Zz9999"};
    const std::vector<std::string> kept = {"kolvan.xml.tmp", "other.xml.tmp-a1B2c3", "kolvan.xml.20130409-140000",
                                           "xkolvan.xsd.tmp-1"};
    for (const std::string& name : leftovers) kvtest::WriteFile(app + name, "cut short");
    for (const std::string& name : kept) kvtest::WriteFile(app + name, "kept");
    ASSERT_EQ(symlink((env.Home() + "/elsewhere").c_str(), (app + "kolvan.xsd.tmp-link").c_str()), 0);

    env.Start();
    for (const std::string& name : leftovers) EXPECT_FALSE(kvtest::FileExists(app + name)) << name;
    for (const std::string& name : kept) EXPECT_EQ(kvtest::ReadFile(app + name), "kept") << name;
    struct stat st;
    EXPECT_EQ(lstat((app + "kolvan.xsd.tmp-link").c_str(), &st), 0);  // not a file the download made
    EXPECT_TRUE(kvtest::FileExists(app + "kolvan.xml.tmp-folder"));
    const auto warnings = Only(Records(kvtest::ReadFile(env.DiagnosticLog())), {"WARN  kolvan: [Kolvan::Init]["});
    ASSERT_EQ(warnings.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(warnings[i], "WARN  kolvan: [Kolvan::Init][" + app + leftovers[i] +
                                   " left by an interrupted configuration download: removed]");
}

TEST(Startup, WhatAnInterruptedDownloadLeftIsRemoved) {
    kvtest::ExpectChildPasses("StartupChild.DISABLED_DownloadLeftovers");
}
