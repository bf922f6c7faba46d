// The engine's core of a test program (through EngineEnv), started against the HIN client and
// Trust Center stand-ins: the fixture Trust Center (its centres' URLs pointing
// at the stand-in), the whitelist naming it, the user's login, every folder
// below one temporary folder. One per test program (the core is one per
// process); every test gets fresh work folders and a fresh recording sink.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/KolvanLogger.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/HinSetup.h"
#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"

namespace dorvel {
namespace kolvan {
class ClientConfig;
class Kolvan;
}  // namespace kolvan
}  // namespace dorvel

namespace kvtest {

// One event as the registered sink received it.
struct Event {
    int level = 0;
    int cls = 0;
    int origin = 0;
    long code = 0;
    std::string subject;
    std::string text;

    bool operator==(const Event& other) const {
        return level == other.level && cls == other.cls && origin == other.origin &&
               code == other.code && subject == other.subject && text == other.text;
    }
};
std::ostream& operator<<(std::ostream& out, const Event& event);

// Keeps every event it is given, in order. A hook, when set, sees each event
// after it was kept (on the logging thread, no lock held).
class RecordingSink final : public dorvel::kolvan::IKolvanSystemLogger {
public:
    void Log(dorvel::kolvan::tagMsgLevel level, dorvel::kolvan::tagMsgClass cls,
             dorvel::kolvan::tagMsgOrigin origin, long code, std::string subject,
             std::string text) noexcept override;
    std::vector<Event> Events() const;
    // The events of one class and code (code -1: any code).
    std::vector<Event> Of(int cls, long code = -1) const;
    void Clear();
    std::function<void(const Event&)> hook;

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// The fixture configuration with every location at the stand-in whose base URL
// is given ("@TC_URL@": the stand-in puts its own in when it serves the file).
std::string StandinConfig(std::string text, const std::string& base);

class StandinEngine {
public:
    // Started on the first call; lives until the program ends.
    static StandinEngine& Get();
    // Before the first Get(): a further preference for the core's start (such
    // as forceLocalConfig, which the core reads only then).
    static void AddStartPreference(const std::string& key, bool value);

    std::shared_ptr<dorvel::kolvan::Kolvan> core() const { return core_; }
    std::shared_ptr<dorvel::kolvan::ClientConfig> config() const;
    const TrustCenterStandin& tc() const { return *tc_; }
    const HinSetup& hin() const { return *hin_; }
    // The stand-in's copy of the fixture Trust Center (served files).
    std::string TcRoot() const { return root_.file("tc"); }
    // The application-data folder of the core.
    std::string AppData() const;
    // The whitelist: the Trust Center stand-in's host, or the given lines.
    void WhitelistTc() const;
    void Whitelist(const std::vector<std::string>& lines) const { hin_->Whitelist(lines); }

private:
    StandinEngine();
    TempDir root_;
    std::unique_ptr<HinSetup> hin_;
    std::unique_ptr<EngineEnv> env_;
    std::unique_ptr<TrustCenterStandin> tc_;
    std::shared_ptr<dorvel::kolvan::Kolvan> core_;
};

// Each test: new work, invoice and answer folders, a new sink registered, the
// flags of the step runner cleared, the stand-ins back at their start values,
// the clock real again, and the configuration downloaded once (so that a step
// run does not download unless a test makes it due).
class StandinEngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    StandinEngine& engine() { return StandinEngine::Get(); }
    std::shared_ptr<dorvel::kolvan::Kolvan> core() { return engine().core(); }
    std::shared_ptr<dorvel::kolvan::ClientConfig> config() { return engine().config(); }

    // Folders of this test (each ends without "/").
    std::string Work(const std::string& sub = "") const;
    std::string Invoices() const { return dir_->file("invoices"); }
    std::string Answers() const { return dir_->file("answers"); }
    std::string Dir() const { return dir_->path(); }
    // The error folder of the day as the core names it now.
    std::string ErrFolder() const;
    // A fixture invoice copied into a folder, under a name.
    void PutInvoice(const std::string& fixture, const std::string& folder,
                    const std::string& name) const;
    // The file names in a folder, sorted; none when it does not exist.
    static std::vector<std::string> Names(const std::string& folder);
    // Makes the next step's run download the configuration.
    void MakeDownloadDue();

    // A new folder and a new sink at each SetUp (a test may call SetUp and
    // TearDown again for each row of a table).
    std::unique_ptr<TempDir> dir_;
    std::shared_ptr<RecordingSink> sink_;
};

}  // namespace kvtest
