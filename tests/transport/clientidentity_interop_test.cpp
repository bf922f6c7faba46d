// The machine id file as Python's plistlib reads and writes it.
#include <gtest/gtest.h>

#include <string>

#include "platform/CoreFoundation.h"
#include "tests/support/TestSupport.h"
#include "transport/ClientIdentity.h"

using namespace dorvel::kolvan;

namespace {

std::string HostFile() {
    return dorvel::platform::PreferencesFilePath(kFrameworkBundleId, kCFPreferencesAnyUser,
                                                 kCFPreferencesCurrentHost);
}

// Runs the script with the host file's path as sys.argv[1]. A failing script is a non-fatal test
// failure that shows its standard output, which is returned either way.
std::string Py(const std::string& script) {
    std::string out;
    EXPECT_EQ(kvtest::RunCommand(kvtest::Python() + " -c " + kvtest::ShellQuote(script) + " " +
                                     kvtest::ShellQuote(HostFile()),
                                 &out),
              0)
        << out;
    return out;
}

}  // namespace

TEST(MachineIdInterop, PlistlibSeesTheStoredId) {
    kvtest::TempDir home;
    // Declared after home, so the variable is restored before the folder goes.
    kvtest::ScopedEnv env("XDG_CONFIG_HOME", home.path());
    std::string id = GetMachineId();
    // print adds the line feed expected after the id.
    EXPECT_EQ(Py("import plistlib, sys\n"
                 "print(plistlib.load(open(sys.argv[1], 'rb'))['machineID'])\n"),
              id + "\n");
}

TEST(MachineIdInterop, IdWrittenByPlistlibIsTaken) {
    kvtest::TempDir home;
    kvtest::ScopedEnv env("XDG_CONFIG_HOME", home.path());
    // Must come before GetMachineId: makedirs raises if the folder already exists, and a stored id
    // would be there first.
    Py("import plistlib, sys, os\n"
       "os.makedirs(os.path.dirname(sys.argv[1]))\n"
       "plistlib.dump({'machineID': 'F00D-ID', 'other': 1}, open(sys.argv[1], 'wb'))\n");
    EXPECT_EQ(GetMachineId(), "F00D-ID");
}
