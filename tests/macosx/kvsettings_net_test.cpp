// The settings of the C interface that the engine refuses or that the
// preferences cannot keep, over a core started against the stand-ins: an
// invoice or answer folder that is one of the engine's own (1002, the work
// folder's road), and every stored setting on a full disk (1003). Neither
// changes the setting in effect or the stored one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "macosx/kvInterface.h"
#include "platform/CoreFoundation.h"
#include "tests/support/CFSupport.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StandinEngine.h"
#include "transport/ClientIdentity.h"

using kvtest::CF;
using kvtest::Str;
using kvtest::Text;

namespace {

class Settings : public kvtest::StandinEngineTest {
protected:
    void SetUp() override {
        StandinEngineTest::SetUp();
        handle_ = kvNewInstance(&kvtest::EventRecorder::Callback, &rec_);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        if (handle_) {
            EXPECT_EQ(kvRelease(handle_), 0);
        }
        handle_ = nullptr;
        StandinEngineTest::TearDown();
    }
    static std::string Got(CFStringRef text) {
        CF owned(text);
        return owned.ref ? Text(owned.ref) : "<null>";
    }
    static int32_t SetText(int32_t (*set)(__kvInstance*, CFStringRef), __kvInstance* h, const std::string& text) {
        CF value(Str(text));
        return set(h, value.str());
    }

    kvtest::EventRecorder rec_;
    __kvInstance* handle_ = nullptr;
};

}  // namespace

// The invoice and the answer folder are refused, as a work folder the start
// would refuse is (1002, a WARN record, nothing stored), when they are the
// application-data folder or lie below it, when they are the work folder or
// one of the folders the engine keeps below it or lie below one of those, also
// when a link or ".." leads there, and when the path is not absolute.
TEST_F(Settings, FoldersTheEngineKeepsForItselfAreRefused) {
    const std::string app = engine().AppData(), work = Work();
    ASSERT_EQ(0, ::symlink(app.c_str(), (Dir() + "/to-app").c_str()));
    ASSERT_EQ(0, ::symlink(work.c_str(), (Dir() + "/to-work").c_str()));
    ASSERT_EQ(0, ::mkdir((Dir() + "/mine").c_str(), 0700));
    ASSERT_EQ(0, ::symlink((Dir() + "/mine").c_str(), (Dir() + "/to-mine").c_str()));
    const struct {
        std::string path;
        int32_t code;
    } rows[] = {
        {app, kvRefused},
        {app + "/ccache", kvRefused},
        {app + "/new/below", kvRefused},
        {work, kvRefused},
        {work + "/", kvRefused},
        {work + "/input", kvRefused},
        {work + "/valid", kvRefused},
        {work + "/output/x", kvRefused},
        {work + "/err/2024-01-01", kvRefused},
        {work + "/archive", kvRefused},
        {work + "/responses", kvRefused},
        {work + "/responses-archive/2024-01-01", kvRefused},
        {work + "/logs", kvRefused},
        {work + "/Rechnungen/../input", kvRefused},
        {Dir() + "/to-app", kvRefused},
        {Dir() + "/to-app/ccache", kvRefused},
        {Dir() + "/to-work", kvRefused},
        {Dir() + "/to-work/output", kvRefused},
        {"relative/folder", kvRefused},
        {"", kvRefused},
        // What the user may choose.
        {work + "/Rechnungen", kvOK},
        {work + "/inputs", kvOK},
        {Dir() + "/mine", kvOK},
        {Dir() + "/to-mine", kvOK},
        {Dir() + "/to-work-not/input", kvOK},
        {Dir() + "/new/folder", kvOK},
    };
    const struct {
        const char* name;
        const char* key;
        const char* what;
        int32_t (*set)(__kvInstance*, CFStringRef);
        CFStringRef (*get)(__kvInstance*);
    } setters[] = {
        {"kvSetInputDirectory", "inputDir", "invoice", kvSetInputDirectory, kvGetInputDirectory},
        {"kvSetOutputDirectory", "outputDir", "answer", kvSetOutputDirectory, kvGetOutputDirectory},
    };
    for (const auto& setter : setters) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(setter.name) + " " + row.path);
            const std::string before = Got(setter.get(handle_));
            const std::string stored = config()->GetOption(setter.key, "?");
            kvtest::LogCapture log;
            EXPECT_EQ(SetText(setter.set, handle_, row.path), row.code);
            if (row.code == kvOK) {
                const std::string folder = row.path.back() == '/' ? row.path : row.path + "/";
                EXPECT_EQ(Got(setter.get(handle_)), folder);
                EXPECT_EQ(config()->GetOption(setter.key, "?"), folder);
            } else {
                EXPECT_EQ(Got(setter.get(handle_)), before);
                EXPECT_EQ(config()->GetOption(setter.key, "?"), stored);
                EXPECT_TRUE(log.Contains(std::string("[") + setter.name + "][not a usable " + setter.what + " folder: "))
                    << log.Text();
            }
        }
    }
}

// Every setter of a stored setting answers 1003 when the preferences cannot
// be written (here a write past RLIMIT_FSIZE, as on a full disk): the setting
// in effect and the stored one stay. Once the disk has room they are stored.
TEST_F(Settings, ASettingThePreferencesCannotKeepAnswers1003) {
    CF centres(kvGetTrustCenters(handle_));
    ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(centres.ref)), 2);
    const std::string second = Text(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(centres.ref), 1));
    const std::string folder = Dir() + "/elsewhere/";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    const struct {
        const char* name;
        std::function<int32_t()> set;
        std::function<std::string()> get;
    } rows[] = {
        {"kvSetInputDirectory", [&] { return SetText(kvSetInputDirectory, handle_, folder + "in"); },
         [&] { return Got(kvGetInputDirectory(handle_)); }},
        {"kvSetOutputDirectory", [&] { return SetText(kvSetOutputDirectory, handle_, folder + "out"); },
         [&] { return Got(kvGetOutputDirectory(handle_)); }},
        {"kvSetWorkDirectory", [&] { return SetText(kvSetWorkDirectory, handle_, folder + "work"); },
         [&] { return Got(kvGetWorkDirectory(handle_)); }},
        {"kvSetZsrDownFilter", [&] { return SetText(kvSetZsrDownFilter, handle_, "12345"); },
         [&] { return Got(kvGetZsrDownFilter(handle_)); }},
        {"kvSetAsasLogin", [&] { return SetText(kvSetAsasLogin, handle_, "kvtest2"); },
         [&] { return Got(kvGetAsasLogin(handle_)); }},
        {"kvSetWithArchive", [&] { return kvSetWithArchive(handle_, 0); },
         [&] { return std::to_string(kvGetWithArchive(handle_)); }},
        {"kvSetDebug", [&] { return kvSetDebug(handle_, 0); }, [&] { return std::to_string(kvGetDebug(handle_)); }},
        {"kvSetTrustCenter", [&] { return SetText(kvSetTrustCenter, handle_, second); },
         [&] { return Got(kvGetTrustCenter(handle_)) + " " + std::to_string(kvGetTrustCenterID(handle_)); }},
        {"kvSetTrustCenterID", [&] { return kvSetTrustCenterID(handle_, 2); },
         [&] { return Got(kvGetTrustCenter(handle_)) + " " + std::to_string(kvGetTrustCenterID(handle_)); }},
    };
    const std::string file = dorvel::platform::PreferencesFilePath(dorvel::kolvan::kFrameworkBundleId,
                                                                   kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    const std::string prefs = kvtest::ReadFile(file);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = row.get();
        {
            kvtest::FileSizeLimit full(64);
            EXPECT_EQ(row.set(), kvNotStored);
        }
        EXPECT_EQ(row.get(), before);
    }
    EXPECT_EQ(kvtest::ReadFile(file), prefs);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = row.get();
        EXPECT_EQ(row.set(), kvOK);
        if (std::string(row.name) != "kvSetTrustCenterID") {  // the centre is 2 already
            EXPECT_NE(row.get(), before);
        }
    }
}
