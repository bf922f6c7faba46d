/*
 * Checks the texts by which the client names itself and its system, and how the machine id is
 * made, stored and shared. System values are compared with what the uname command prints. Each
 * machine id test has its own preferences folder through XDG_CONFIG_HOME, so ids do not leak
 * between tests. Where a second process is needed, this program runs itself again with a filter
 * for one disabled test that prints the id.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/CoreFoundation.h"
#include "platform/Gestalt.h"
#include "tests/support/TestSupport.h"
#include "transport/ClientIdentity.h"

using namespace dorvel::kolvan;

namespace {

std::string Uname(const char* option) {
    std::string out;
    EXPECT_EQ(kvtest::RunCommand(std::string("uname ") + option, &out), 0);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The textual form of a UUID: lower-case hex digits in groups of 8, 4, 4, 4, 12.
bool IsUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // 32 digits and 4 dashes make 36; the dashes follow 8, 12, 16 and 20 digits.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = s[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
// Its upper-case letters fail IsUuid, so the fallback cannot pass for a newly made id.
const char kFallback[] = "ABCDEF00-1111-2222-3333-444444444444";

std::string HostFile() {
    return dorvel::platform::PreferencesFilePath(kFrameworkBundleId, kCFPreferencesAnyUser,
                                                 kCFPreferencesCurrentHost);
}

// Stores a value under machineID for any user on this host and writes it out.
void StoreMachineId(CFTypeRef value) {
    CFStringRef domain = CFStringCreateWithCString(nullptr, kFrameworkBundleId, kCFStringEncodingUTF8);
    CFStringRef key = CFStringCreateWithCString(nullptr, "machineID", kCFStringEncodingUTF8);
    CFPreferencesSetValue(key, value, domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    // Writes the value to the file, which the tests then read directly.
    EXPECT_TRUE(CFPreferencesSynchronize(domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
    CFRelease(key);
    CFRelease(domain);
}

// GetMachineId() in a separate process of this test program.
std::string MachineIdOfAnotherProcess() {
    std::string out;
    // The path names this process by number because /proc/self would mean the shell that popen
    // starts. The child inherits XDG_CONFIG_HOME and so looks in the same folder.
    int rc = kvtest::RunCommand(
        "/proc/" + std::to_string(getpid()) +
            "/exe --gtest_also_run_disabled_tests "
            "--gtest_filter=ClientIdentityChild.DISABLED_PrintMachineId",
        &out);
    EXPECT_EQ(rc, 0) << out;
    // GoogleTest's own output surrounds the id, hence the marker; 11 is the marker's length.
    size_t at = out.find("MACHINE_ID=");
    if (at == std::string::npos) return "<none>";
    at += 11;
    return out.substr(at, out.find('\n', at) - at);
}

}  // namespace

// Run by MachineIdOfAnotherProcess only.
TEST(ClientIdentityChild, DISABLED_PrintMachineId) {
    std::printf("MACHINE_ID=%s\n", GetMachineId().c_str());
}

TEST(ClientIdentity, FixedTexts) {
    EXPECT_EQ(GetClientBuildDate(), "201410131");
    EXPECT_EQ(GetClientVersion(), "4.2.21");
    EXPECT_EQ(GetClientName(), "Kolvan Tamber V 4.2.21");
    EXPECT_EQ(SysErrText(ENOENT), "No such file or directory");
    EXPECT_EQ(SysErrText(EACCES), "Permission denied");
}

TEST(ClientIdentity, ReportsTheRunningSystem) {
    std::string os = Uname("-s") + " " + Uname("-r") + " (" + Uname("-m") + ")";
    EXPECT_EQ(GetOSDisplayString(), os);
    EXPECT_EQ(GetLibVersion(), "Kolvan Tamber V 4.2.21 / " + os);
    std::string lower = Uname("-s");
    // tolower is undefined for negative values, which a plain char may hold.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(GetOSPlatform(), lower);
    EXPECT_EQ(GetOSMachine(), Uname("-m"));
    // A system that cannot be asked is named by what the build knows.
    EXPECT_EQ(detail::OSDisplayStringFor(nullptr), dorvel::platform::BuildSystemName());
    // With release and machine empty, the name stands alone, without blanks or brackets.
    dorvel::platform::SystemInfo partial{"Linux", "", ""};
    EXPECT_EQ(detail::OSDisplayStringFor(&partial), "Linux");
}

TEST(Gestalt, SystemVersionFromTheRelease) {
    unsigned major = 0, minor = 0, fix = 0;
    // Two numbers are enough; fix stays 0 when the release has no third one.
    ASSERT_GE(std::sscanf(Uname("-r").c_str(), "%u.%u.%u", &major, &minor, &fix), 2);
    auto clamp = [](unsigned v, unsigned max) { return v > max ? max : v; };
    // One decimal digit per four bits, two for major, with larger parts clamped. Release 6.12.3
    // gives 0x0693, as minor 12 becomes 9.
    SInt32 expected = SInt32((clamp(major, 99) / 10) << 12 | (clamp(major, 99) % 10) << 8 |
                             clamp(minor, 9) << 4 | clamp(fix, 9));
    SInt32 version = 0;
    ASSERT_EQ(Gestalt(gestaltSystemVersion, &version), noErr);
    EXPECT_EQ(version, expected);
    EXPECT_EQ(Gestalt(kvFourCharCode("sysz"), &version), gestaltUndefSelectorErr);
    EXPECT_EQ(Gestalt(gestaltSystemVersion, nullptr), paramErr);
}

class MachineId : public ::testing::Test {
protected:
    // The order matters: env is initialised from home.path(), and is destroyed first, restoring
    // the variable before the folder is removed.
    kvtest::TempDir home;
    kvtest::ScopedEnv env{"XDG_CONFIG_HOME", home.path()};
};

TEST_F(MachineId, NewIdIsStoredAtOnceAndKept) {
    std::string id = GetMachineId();
    EXPECT_TRUE(IsUuid(id)) << id;
    EXPECT_EQ(GetMachineId(), id);
    // On disk in the host file, not in the user's settings.
    ASSERT_TRUE(kvtest::FileExists(HostFile()));
    EXPECT_NE(kvtest::ReadFile(HostFile()).find("<string>" + id + "</string>"), std::string::npos);
    EXPECT_FALSE(kvtest::FileExists(dorvel::platform::PreferencesFilePath(
        kFrameworkBundleId, kCFPreferencesCurrentUser, kCFPreferencesAnyHost)));
    // A separate process can know the id only from disk, so this rules out one kept just in
    // memory.
    EXPECT_EQ(MachineIdOfAnotherProcess(), id);
}

TEST_F(MachineId, IdMadeByAnotherProcessIsTaken) {
    // This process has looked and found nothing before the other one stores an id.
    CFStringRef domain = CFStringCreateWithCString(nullptr, kFrameworkBundleId, kCFStringEncodingUTF8);
    CFStringRef key = CFStringCreateWithCString(nullptr, "machineID", kCFStringEncodingUTF8);
    EXPECT_EQ(CFPreferencesCopyValue(key, domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost),
              nullptr);
    CFRelease(key);
    CFRelease(domain);
    std::string other = MachineIdOfAnotherProcess();
    EXPECT_TRUE(IsUuid(other)) << other;
    // Had GetMachineId relied on the empty look above, it would have made an id of its own and
    // differed here.
    EXPECT_EQ(GetMachineId(), other);
}

TEST_F(MachineId, UnusableStoredValuesGiveTheFallbackAndStay) {
    int32_t number = 7;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &number);
    // The two sides of the length limit: 63 characters are taken, 64 are not.
    std::string s63(63, 'a'), s64(64, 'b');
    CFStringRef fits = CFStringCreateWithCString(nullptr, s63.c_str(), kCFStringEncodingUTF8);
    CFStringRef tooLong = CFStringCreateWithCString(nullptr, s64.c_str(), kCFStringEncodingUTF8);
    struct Case {
        CFTypeRef value;
        std::string expected;
        // Text that must still be in the file after the call, showing that the fallback does not
        // overwrite the stored value.
        std::string onDisk;
    } cases[] = {
        {n, kFallback, "<integer>7</integer>"},
        {tooLong, kFallback, "<string>" + s64 + "</string>"},
        {fits, s63, "<string>" + s63 + "</string>"},
    };
    // The cases share one process and one folder, so each value replaces the one before, and an
    // answer remembered from an earlier case would fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        StoreMachineId(c.value);
        EXPECT_EQ(GetMachineId(), c.expected);
        EXPECT_NE(kvtest::ReadFile(HostFile()).find(c.onDisk), std::string::npos);
    }
    // Released only now because cases holds the bare references without retaining them.
    CFRelease(n);
    CFRelease(fits);
    CFRelease(tooLong);
}
