// A temporary user for the engine, and a core started for it.
//
//   kvtest::EngineEnv env;                        // HOME, XDG folders, LANGUAGE
//   env.SetPreference("asasLogin", "aaa.bbb");    // before the start
//   auto core = env.Start();                      // Kolvan::Instance()
//   ... core->get_config()->get_path_work() == env.DefaultWork() ...
//
// EngineEnv, for its life, points HOME, XDG_CONFIG_HOME (the preferences),
// XDG_DATA_HOME (Application Support, where the application-data folder
// "Dorvel/kolvan-tamber" and the diagnostic log live) and XDG_DOCUMENTS_DIR
// (Documents, where the default work folder "Kolvan-Tamber" lies) below one
// temporary folder, sets LANGUAGE (the preferred languages), and fills a
// resource folder with the fixture Trust Center's kolvan.xml and kolvan.xsd.
// The previous environment comes back when it goes.
//
// Start() makes that resource folder the core's (through the core's test seam),
// forgets a core that an earlier Start() of this process made, and returns
// Kolvan::Instance(). The core is one per process and the diagnostic log is the
// one the first start-up of the process opened: a test that reads the
// diagnostic log, or that needs the process's first start, runs in a child
// process of its own (RunTestInChild). ctest runs every test in its own process.
//
// Together with kvtest::HinSetup (which sets XDG_DATA_HOME for the HIN
// client's whitelist), make the HinSetup first and pass its home folder as
// data_home, so that both see the same Application Support folder.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace dorvel {
namespace kolvan {
class Kolvan;
}
}  // namespace dorvel

namespace kvtest {

class EngineEnv {
public:
    struct Settings {
        // LANGUAGE: the user's preferred languages, a colon list.
        std::string languages = "de_CH";
        // The Application Support folder; empty: one below the temporary folder.
        std::string data_home;
        // Copy the fixture configuration into the resource folder.
        bool with_resources = true;
    };

    EngineEnv();
    explicit EngineEnv(const Settings& settings);
    ~EngineEnv();
    EngineEnv(const EngineEnv&) = delete;
    EngineEnv& operator=(const EngineEnv&) = delete;

    const TempDir& dir() const { return dir_; }
    std::string Home() const { return dir_.path(); }
    // Each folder's text ends with "/".
    std::string DataHome() const { return data_home_ + "/"; }
    std::string AppData() const { return data_home_ + "/Dorvel/kolvan-tamber/"; }
    std::string Documents() const { return dir_.file("Documents/"); }
    std::string DefaultWork() const { return Documents() + "Kolvan-Tamber/"; }
    std::string Resources() const { return dir_.file("resources/"); }
    // The property-list file of the framework's preferences domain.
    std::string PreferencesFile() const;
    // The diagnostic log of a core started here (application data + "kolvan.log").
    std::string DiagnosticLog() const { return AppData() + "kolvan.log"; }
    // The day's message log of a work folder for a moment (local date).
    static std::string MessageLog(const std::string& work_folder, std::time_t when);

    // Values in the preferences domain, synchronised to its file at once.
    void SetPreference(const std::string& key, const std::string& value) const;
    void SetPreference(const std::string& key, const char* value) const {
        SetPreference(key, std::string(value));
    }
    void SetPreference(const std::string& key, int value) const;
    void SetPreference(const std::string& key, bool value) const;

    // Starts the process's core over this environment (see above). Throws what
    // Kolvan::Instance() throws.
    std::shared_ptr<dorvel::kolvan::Kolvan> Start() const;

private:
    TempDir dir_;
    std::string data_home_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    // Set by Start() (EngineStart.cpp): gives the core its own resource folder
    // back. A pointer, so that an environment without a core (the
    // application's tests, over libkolvan's exports) needs nothing inside it.
    mutable void (*undo_start_)() = nullptr;
};

// The preferences file read by Python's plistlib, as JSON text: every value
// with its type, {"key": {"type": "bool"|"int"|"str"|..., "value": ...}}.
std::string PlistAsJsonByPython(const std::string& plist_file);

// What the call throws of the exception family: its display text, then " <- "
// and its nested exception's display text when it has one; "" when it throws
// nothing.
std::string FailureText(const std::function<void()>& call);

// Runs the test "<suite>.<name>" of this program in a child process of its
// own (a DISABLED_ test, which only runs when asked for), with the extra
// environment entries ("NAME=value"). Its exit status (0 when it passed);
// output gets what it wrote (standard output and error).
int RunTestInChild(const std::string& test, std::string* output,
                   const std::vector<std::string>& env = {});
// RunTestInChild once for each environment entry ("NAME=value"; "" for none),
// each run expected to pass; a failing run's output goes into the failure.
void ExpectChildPasses(const std::string& test, const std::vector<std::string>& envs = {""});

}  // namespace kvtest
