// What the application's test programs share: one QApplication per program
// on Qt's offscreen platform, and waiting for the event loop.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QtTest/QTest>

#include <ostream>

#include "app/LeakSuppressions.h"

// Readable texts in the tests' messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline std::ostream& operator<<(std::ostream& os, const QString& text) { return os << text.toStdString(); }

namespace kvtest {

// The program's QApplication, made on first use.
inline QApplication& App() {
    static int argc = 1;
    static char name[] = "kolvan-app-test";
    static char* argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// Generous time-outs: the machine running the tests is busy.
inline constexpr int kWaitMs = 60000;

// The format in which a message box shows text, whichever of its labels shows
// it (its text, its informative text); -1 when no label shows it.
inline int FormatShowing(const QMessageBox& box, const QString& text) {
    for (const QLabel* label : box.findChildren<QLabel*>())
        if (label->text() == text) return label->textFormat();
    return -1;
}

}  // namespace kvtest

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/EngineSetup.h"
#include "tests/support/HinSetup.h"
#include "tests/support/Peers.h"
#include "tests/support/StandinEngine.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

// How often the Trust Center stand-in's record (its log file) names the write
// of a document: it grows with every document that arrives (by more than one
// for each).
inline size_t WritesRecorded(const std::string& tcLog) {
    const std::string text = ReadFile(tcLog);
    size_t n = 0;
    for (size_t at = text.find("kolvan.velcrest.write2"); at != std::string::npos;
         at = text.find("kolvan.velcrest.write2", at + 1))
        ++n;
    return n;
}

// A user of the application for one test program, before its engine starts:
// the HIN client stand-in, the user's folders (HOME, the XDG folders, the
// runtime folder) below one temporary folder, and preferences with the HIN
// login, the first trust centre and work, invoice and answer folders of their
// own. With a Trust Center, also its stand-in over the fixture Trust Center,
// whitelisted, its download and certificate addresses in the preferences.
// hinKnobs: the HIN client stand-in's start knobs.
class AppUser {
public:
    explicit AppUser(bool withTrustCenter, const std::string& hinKnobs = "{}")
        : hin_(hinKnobs, {"--max-seconds", "3600"}), env_(Settings(hin_.home.path())) {
        std::filesystem::create_directories(Dir("runtime"));
        std::filesystem::permissions(Dir("runtime"), std::filesystem::perms::owner_all);
        runtime_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", Dir("runtime"));
        env_.SetPreference("asasLogin", "kvtest1");
        env_.SetPreference("trustCenterID", 1);
        env_.SetPreference("workDir", Work());
        env_.SetPreference("inputDir", Invoices());
        env_.SetPreference("outputDir", Answers());
        if (!withTrustCenter) return;
        const std::string root = Dir("trustcenter");
        std::filesystem::copy(FixturePath("trustcenter"), root, std::filesystem::copy_options::recursive);
        WriteFile(root + "/kolvan.xml", StandinConfig(ReadFile(FixturePath("trustcenter/kolvan.xml")), "@TC_URL@"));
        tc_ = std::make_unique<TrustCenterStandin>("{}", root, std::vector<std::string>{"--max-seconds", "3600"});
        hin_.Whitelist({"127.0.0.1:" + std::to_string(tc_->port())});
        env_.SetPreference("downUrl", tc_->Url("down"));
        env_.SetPreference("certUrl", tc_->Url("cert"));
    }

    const HinSetup& hin() const { return hin_; }
    EngineEnv& env() { return env_; }
    const TrustCenterStandin& tc() const { return *tc_; }
    // A folder below the user's temporary folder (without "/" at its end).
    std::string Dir(const std::string& name) const { return env_.dir().file(name); }
    // The folders in the preferences (each with "/" at its end).
    std::string Work() const { return Dir("work") + "/"; }
    std::string Invoices() const { return Dir("invoices") + "/"; }
    std::string Answers() const { return Dir("answers") + "/"; }

private:
    static EngineEnv::Settings Settings(const std::string& dataHome) {
        EngineEnv::Settings s;
        s.data_home = dataHome;
        s.with_resources = false;
        return s;
    }

    HinSetup hin_;
    EngineEnv env_;
    std::unique_ptr<ScopedEnv> runtime_;
    std::unique_ptr<TrustCenterStandin> tc_;
};

}  // namespace kvtest
