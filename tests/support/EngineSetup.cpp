/*
 * Builds a throwaway user for engine tests and runs single tests in child processes. The
 * constructor creates the folders first and then points the environment variables at them;
 * preferences set afterwards go through CFPreferences into that user's configuration, and the
 * destructor takes the steps back. The helpers at the end work through shell commands: one has
 * Python read a property list independently of the code under test, the others start this same
 * executable again with a filter for one test.
 */
#include "tests/support/EngineSetup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/CoreFoundation.h"
#include "transport/ClientIdentity.h"

namespace kvtest {

namespace {

// The caller owns the returned reference and must release it. The result is null when the text is
// not valid UTF-8.
CFStringRef MakeString(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// Releases just the strings it made; value stays the caller's. Synchronising at once puts the
// setting in the file, where another process or plistlib can read it.
void StorePreference(const std::string& key, CFTypeRef value) {
    CFStringRef k = MakeString(key);
    CFStringRef domain = MakeString(dorvel::kolvan::kFrameworkBundleId);
    CFPreferencesSetAppValue(k, value, domain);
    CFPreferencesAppSynchronize(domain);
    CFRelease(k);
    CFRelease(domain);
}

// This program's executable.
std::string ExePath() {
    char path[4096];
    // readlink does not terminate the text, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    return std::string(path, size_t(n));
}

// Creates one level, so the parent must exist. A path that already exists is accepted, which lets
// a data_home prepared by someone else be reused.
void MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + path);
}

}  // namespace

EngineEnv::EngineEnv() : EngineEnv(Settings()) {}

EngineEnv::EngineEnv(const Settings& settings) {
    // Kept without a trailing slash because the accessors append their own: "/tmp/x//" becomes
    // "/tmp/x", while a lone "/" stays.
    data_home_ = settings.data_home.empty() ? dir_.file("data") : settings.data_home;
    while (data_home_.size() > 1 && data_home_.back() == '/') data_home_.pop_back();
    MakeFolder(data_home_);
    MakeFolder(dir_.file("config"));
    MakeFolder(dir_.file("Documents"));
    MakeFolder(dir_.file("resources"));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", dir_.path()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", dir_.file("config")));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_home_));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DOCUMENTS_DIR", dir_.file("Documents")));
    env_.push_back(std::make_unique<ScopedEnv>("LANGUAGE", settings.languages));
    if (settings.with_resources) {
        for (const char* name : {"kolvan.xml", "kolvan.xsd"})
            WriteFile(Resources() + name, ReadFile(FixturePath(std::string("trustcenter/") + name)));
    }
}

EngineEnv::~EngineEnv() {
    // Set only once Start() was called. It runs while the temporary folder and the changed
    // environment still exist.
    if (undo_start_) undo_start_();
    // Restored in the reverse order of their setting.
    while (!env_.empty()) env_.pop_back();
}

std::string EngineEnv::PreferencesFile() const {
    return dir_.file("config/kolvan/") + dorvel::kolvan::kFrameworkBundleId + ".plist";
}

std::string EngineEnv::MessageLog(const std::string& work_folder, std::time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char name[32];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024 and 03. Month and day
    // are padded to two digits.
    std::snprintf(name, sizeof name, "%d-%02d-%02d.log", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    std::string folder = work_folder;
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + "logs/" + name;
}

void EngineEnv::SetPreference(const std::string& key, const std::string& value) const {
    CFStringRef v = MakeString(value);
    // Stops before a null value reaches StorePreference, which would pass it on unchecked.
    if (!v) throw std::runtime_error("not UTF-8: " + value);
    StorePreference(key, v);
    CFRelease(v);
}

void EngineEnv::SetPreference(const std::string& key, int value) const {
    // CFNumberCreate reads through the pointer as the given type, so the variable must be exactly
    // 32 bits wide.
    int32_t number = value;
    CFNumberRef v = CFNumberCreate(nullptr, kCFNumberSInt32Type, &number);
    StorePreference(key, v);
    CFRelease(v);
}

void EngineEnv::SetPreference(const std::string& key, bool value) const {
    // The two booleans are shared constants, not created here, so there is nothing to release.
    StorePreference(key, value ? kCFBooleanTrue : kCFBooleanFalse);
}

std::string PlistAsJsonByPython(const std::string& plist_file) {
    // Type names are added because the JSON value alone would not show every difference. A value
    // JSON cannot express, such as raw data, makes the script fail and the function throw.
    static const char kScript[] =
        "import json, plistlib, sys\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    data = plistlib.load(f)\n"
        "print(json.dumps({k: {'type': type(v).__name__, 'value': v} for k, v in data.items()}))\n";
    std::string out;
    const int status = RunCommand(
        ShellQuote(Python()) + " -c " + ShellQuote(kScript) + " " + ShellQuote(plist_file), &out);
    if (status != 0) throw std::runtime_error("plistlib could not read " + plist_file);
    return out;
}

// The variables are passed through the env command, so they reach the child and leave this process
// unchanged.
int RunTestInChild(const std::string& test, std::string* output, const std::vector<std::string>& env) {
    std::string command = "env";
    for (const auto& entry : env) command += " " + ShellQuote(entry);
    command += " " + ShellQuote(ExePath()) +
               " --gtest_also_run_disabled_tests --gtest_filter=" + ShellQuote(test) + " 2>&1";
    std::string out;
    const int status = RunCommand(command, &out);
    // Handed over before the check below, so a caller can also show the output of a run that gets
    // -2.
    if (output) *output = out;
    // A filter that matched nothing passes as well: make sure the test ran.
    if (status == 0 && out.find("[  PASSED  ] 1 test") == std::string::npos) return -2;
    return status;
}

}  // namespace kvtest

namespace kvtest {

void ExpectChildPasses(const std::string& test, const std::vector<std::string>& envs) {
    for (const std::string& entry : envs) {
        std::string out;
        std::vector<std::string> env;
        // An empty entry is left out, since env would take an empty word as the command to run.
        // The default list {""} therefore means one run without additions.
        if (!entry.empty()) env.push_back(entry);
        EXPECT_EQ(RunTestInChild(test, &out, env), 0) << test << " " << entry << "\n" << out;
    }
}

}  // namespace kvtest
