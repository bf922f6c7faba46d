#include "tests/support/StandinEngine.h"

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "foundation/Path.h"
#include "transport/HinClient.h"

namespace kvtest {

using dorvel::common::Path;
using namespace dorvel::kolvan;

// GoogleTest prints events through this when a comparison fails, for example
// {1,2,3,4,"a.xml","text"}; quotes inside the strings are not escaped.
std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << "{" << e.level << "," << e.cls << "," << e.origin << "," << e.code << ",\""
               << e.subject << "\",\"" << e.text << "\"}";
}

void RecordingSink::Log(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, long code,
                        std::string subject, std::string text) noexcept {
    Event event{level, cls, origin, code, std::move(subject), std::move(text)};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    // Called after the lock is released, since a hook that calls Events() or Clear() would
    // otherwise deadlock on the non-recursive mutex. Log() is noexcept, so an exception leaving
    // the hook ends the program.
    if (hook) hook(event);
}

std::vector<Event> RecordingSink::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<Event> RecordingSink::Of(int cls, long code) const {
    std::vector<Event> out;
    // Events() returns a copy, so the filtering needs no lock and events logged meanwhile are not
    // seen.
    for (const Event& e : Events())
        if (e.cls == cls && (code < 0 || e.code == code)) out.push_back(e);
    return out;
}

void RecordingSink::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

namespace {
// A function-local static exists from its first use, so preferences can be added even during
// static initialisation.
std::vector<std::pair<std::string, bool>>& StartPreferences() {
    static std::vector<std::pair<std::string, bool>> preferences;
    return preferences;
}
}  // namespace

void StandinEngine::AddStartPreference(const std::string& key, bool value) {
    StartPreferences().emplace_back(key, value);
}

StandinEngine& StandinEngine::Get() {
    static StandinEngine* engine = new StandinEngine();
    return *engine;
}

StandinEngine::StandinEngine() {
    // The Trust Center's files, served with the stand-in's own address.
    std::filesystem::copy(FixturePath("trustcenter"), TcRoot(),
                          std::filesystem::copy_options::recursive);
    WriteFile(TcRoot() + "/kolvan.xml",
              StandinConfig(ReadFile(FixturePath("trustcenter/kolvan.xml")), "@TC_URL@"));

    hin_ = std::make_unique<HinSetup>("{}", std::vector<std::string>{"--max-seconds", "3600"});
    tc_ = std::make_unique<TrustCenterStandin>("{}", TcRoot(),
                                               std::vector<std::string>{"--max-seconds", "3600"});
    WhitelistTc();

    // The user, with the HIN client's Application Support folder, and the
    // local configuration the core starts with.
    EngineEnv::Settings settings;
    settings.data_home = hin_->home.path();
    env_ = std::make_unique<EngineEnv>(settings);
    WriteFile(env_->Resources() + "kolvan.xml",
              StandinConfig(ReadFile(FixturePath("trustcenter/kolvan.xml")), tc_->Url("base")));
    env_->SetPreference("asasLogin", "kvtest1");
    env_->SetPreference("debug", true);
    env_->SetPreference("trustCenterID", 1);
    // Read once, before the core starts; an entry added after the first Get() has no effect.
    for (const auto& [key, value] : StartPreferences()) env_->SetPreference(key, value);

    core_ = env_->Start();
    core_->set_response_messages_enabled(true);
    HinClient::Waits waits;
    // Five polls at 200 ms come to about one second, 400 at 25 ms to about ten.
    waits.start_polls = 5;
    waits.start_interval = std::chrono::milliseconds(200);
    waits.auth_polls = 400;
    waits.auth_interval = std::chrono::milliseconds(25);
    core_->set_sec_client(std::make_shared<HinClient>(waits));
}

std::shared_ptr<ClientConfig> StandinEngine::config() const { return core_->get_config(); }

std::string StandinEngine::AppData() const {
    std::string folder = config()->get_path_app_data().ToString();
    // Drops one trailing slash, so "/a/b/" becomes "/a/b" and callers can append "/name".
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

void StandinEngine::WhitelistTc() const {
    hin_->Whitelist({"127.0.0.1:" + std::to_string(tc_->port())});
}

void StandinEngineTest::SetUp() {
    StandinEngine& e = engine();
    e.tc().Control("{\"reset\": true}");
    e.hin().hin.Control("{\"reset\": true}");
    // A test may have written other whitelist lines, which the resets above do not rewrite.
    e.WhitelistTc();
    AbstractStep::stop_ = false;
    AbstractStep::AutoOneMode(false, "");
    dir_ = std::make_unique<TempDir>();
    sink_ = std::make_shared<RecordingSink>();
    for (const char* folder : {"work", "invoices", "answers"})
        std::filesystem::create_directories(dir_->file(folder));
    config()->set_path_work(Path(Work(), true));
    config()->set_path_invoice(Path(Invoices(), true));
    config()->set_path_response(Path(Answers(), true));
    config()->set_debug(true);
    config()->set_archive(true);
    config()->set_sec_client_login("kvtest1");
    core()->set_current_trust_center(1);
    // Downloaded and complete, so that the test's own runs do not download.
    if (core()->DownloadConfigRequired()) core()->RunReadStep();
    // Registered last, so events of the preparing download stay out of the test's record.
    core()->get_logger()->AddSystemLogger(sink_);
}

void StandinEngineTest::TearDown() {
    // The sink is still null if SetUp() threw before creating it.
    if (sink_) core()->get_logger()->RemoveSystemLogger(sink_);
    AbstractStep::stop_ = false;
    AbstractStep::AutoOneMode(false, "");
}

std::string StandinEngineTest::Work(const std::string& sub) const {
    return sub.empty() ? dir_->file("work") : dir_->file("work/" + sub);
}

std::string StandinEngineTest::ErrFolder() const {
    // Goes through Get() because the fixture's config() is not const.
    std::string folder = StandinEngine::Get().config()->get_path_err().ToString();
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

void StandinEngineTest::PutInvoice(const std::string& fixture, const std::string& folder,
                                   const std::string& name) const {
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/" + name, ReadFile(FixturePath("trustcenter/invoices/" + fixture)));
}

std::vector<std::string> StandinEngineTest::Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception; subfolders are listed too.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Call it after SetUp(), which would itself run a download that is already due.
void StandinEngineTest::MakeDownloadDue() { config()->Reset(); }

}  // namespace kvtest
