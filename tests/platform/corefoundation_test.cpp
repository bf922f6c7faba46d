/*
 * Checks the CoreFoundation calls that the platform layer offers: string conversion, numbers,
 * arrays, reference counts, and preferences kept as property list files. The object tests create
 * values through the C calls and hold them in the CF wrapper, whose construction adds no retain,
 * so counts can be stated exactly. The preference tests run in a configuration home of their own.
 * There a set value is visible to the process at once and reaches the disk with a synchronise, so
 * a test sets, synchronises and then inspects the file at the path that PreferencesFilePath gives.
 * Several tests write that file themselves, to show what a synchronise takes from it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/CoreFoundation.h"
#include "platform/Folders.h"
#include "tests/support/CFSupport.h"
#include "tests/support/SyscallFilters.h"
#include "tests/support/TestSupport.h"

using kvtest::CF;
using kvtest::Str;
using kvtest::Text;

namespace {

const char kDomain[] = "ch.dorvel.cftest";

// A fresh configuration home for each test.
class Prefs : public ::testing::Test {
protected:
    // Must stay declared before env: members are built in declaration order, and env's initialiser
    // already calls home.path().
    kvtest::TempDir home;
    kvtest::ScopedEnv env{"XDG_CONFIG_HOME", home.path()};
    CF domain{Str(kDomain)};
    CFStringRef dom() const { return domain.str(); }
    // The file behind the App calls: what CFPreferencesSetAppValue sets lands here after
    // CFPreferencesAppSynchronize, which is the pair current user and any host.
    std::string AppFile() const {
        return dorvel::platform::PreferencesFilePath(kDomain, kCFPreferencesCurrentUser,
                                                     kCFPreferencesAnyHost);
    }
    // The file of the scope for any user on the current host; it lies under ByHost and is written
    // by CFPreferencesSynchronize with that same pair.
    std::string HostFile() const {
        return dorvel::platform::PreferencesFilePath(kDomain, kCFPreferencesAnyUser,
                                                     kCFPreferencesCurrentHost);
    }
};

}  // namespace

TEST(CFString, RejectsMalformedUtf8) {
    // In order: an overlong form, an encoded surrogate, a three-byte sequence cut short, a code
    // point above U+10FFFF, a continuation byte with no lead byte, and a byte that UTF-8 does not
    // use. Malformed input gives a null string, not one with replacement characters.
    const char* bad[] = {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80", "a\x80",
                         "\xFF"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(CFStringCreateWithCString(nullptr, b, kCFStringEncodingUTF8), nullptr);
    }
    // ASCII ends at 0x7F, so a Latin-1 byte is refused when it is announced as ASCII; null text
    // likewise gives a null string.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xE9", kCFStringEncodingASCII), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
}

TEST(CFString, LengthCountsUtf16Units) {
    // Ten bytes of UTF-8 but four characters. The G clef lies outside the basic plane and takes a
    // surrogate pair, so the length is 1 + 1 + 1 + 2 = 5.
    CF s(Str("a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"));  // a, e acute, euro, G clef
    EXPECT_EQ(CFStringGetLength(s.str()), 5);
    EXPECT_EQ(CFGetTypeID(s.ref), CFStringGetTypeID());
    CF empty(Str(""));
    EXPECT_EQ(CFStringGetLength(empty.str()), 0);
    EXPECT_EQ(Text(empty.ref), "");
}

TEST(CFString, GetCStringNeedsRoomForTheNul) {
    CF s(Str("abc\xC3\xA9"));  // five bytes of UTF-8
    char buf[8];
    // The text fills five bytes and the terminating NUL needs a sixth: a buffer of 5 fails and one
    // of 6 succeeds. Nothing is cut to fit.
    EXPECT_FALSE(CFStringGetCString(s.str(), buf, 5, kCFStringEncodingUTF8));
    ASSERT_TRUE(CFStringGetCString(s.str(), buf, 6, kCFStringEncodingUTF8));
    EXPECT_EQ(std::string(buf), "abc\xC3\xA9");
    EXPECT_STREQ(CFStringGetCStringPtr(s.str(), kCFStringEncodingUTF8), "abc\xC3\xA9");
    // The maximum size is worked out from the length in UTF-16 units, here 4, and has to cover the
    // five bytes that those units take in UTF-8.
    EXPECT_GE(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s.str()), kCFStringEncodingUTF8),
              5);
    // Latin-1 has the e acute but not the euro sign.
    ASSERT_TRUE(CFStringGetCString(s.str(), buf, sizeof buf, kCFStringEncodingISOLatin1));
    EXPECT_EQ(std::string(buf), "abc\xE9");
    CF euro(Str("\xE2\x82\xAC"));
    // A character that the target encoding lacks makes the whole conversion fail; no substitute is
    // written for it.
    EXPECT_FALSE(CFStringGetCString(euro.str(), buf, sizeof buf, kCFStringEncodingISOLatin1));
    EXPECT_FALSE(CFStringGetCString(euro.str(), buf, sizeof buf, kCFStringEncodingASCII));
    // Not a string at all.
    int32_t n = 1;
    CF num(CFNumberCreate(nullptr, kCFNumberSInt32Type, &n));
    // The cast satisfies the compiler only. The call looks at the object's real type at run time
    // and answers false for a number.
    EXPECT_FALSE(CFStringGetCString(static_cast<CFStringRef>(num.ref), buf, sizeof buf,
                                    kCFStringEncodingUTF8));
}

TEST(CFString, Latin1InputBecomesUtf8) {
    // The single byte FC becomes the two bytes C3 BC. The stored text therefore has seven bytes,
    // while the length stays at 6 units.
    CF s(CFStringCreateWithCString(nullptr, "Z\xFCrich", kCFStringEncodingISOLatin1));
    EXPECT_EQ(Text(s.ref), "Z\xC3\xBCrich");
    EXPECT_EQ(CFStringGetLength(s.str()), 6);
}

TEST(CFNumber, ConvertsAndReportsLoss) {
    int32_t i32 = -7;
    CF a(CFNumberCreate(nullptr, kCFNumberSInt32Type, &i32));
    EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(a.ref)), kCFNumberSInt32Type);
    int64_t wide = 0;
    // Reading into a wider type loses nothing, so it reports true and keeps the sign.
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(a.ref), kCFNumberSInt64Type, &wide));
    EXPECT_EQ(wide, -7);

    // 2^40 does not fit into 32 bits. The read returns false yet still writes its output, clamped
    // to INT32_MAX, so a caller has to look at the result and not just at the value.
    int64_t big = int64_t(1) << 40;
    CF b(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
    int32_t narrow = 0;
    EXPECT_FALSE(CFNumberGetValue(static_cast<CFNumberRef>(b.ref), kCFNumberSInt32Type, &narrow));
    EXPECT_EQ(narrow, INT32_MAX);

    double d = 2.5;
    CF c(CFNumberCreate(nullptr, kCFNumberDoubleType, &d));
    // A fraction is a loss too: 2.5 gives false and writes 2, replacing the INT32_MAX left in
    // narrow by the read before.
    EXPECT_FALSE(CFNumberGetValue(static_cast<CFNumberRef>(c.ref), kCFNumberSInt32Type, &narrow));
    EXPECT_EQ(narrow, 2);
    double back = 0;
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(a.ref), kCFNumberDoubleType, &back));
    EXPECT_EQ(back, -7.0);
    // A number type that is not known creates no object.
    EXPECT_EQ(CFNumberCreate(nullptr, 999, &d), nullptr);
}

TEST(CFArray, RetainsWhatItHolds) {
    CF s(Str("x"));
    EXPECT_EQ(CFGetRetainCount(s.ref), 1);
    // A capacity of 0 sets no limit; two values are appended below. With the type callbacks the
    // array retains what it takes in, which raises the count of s from 1 to 2.
    CFMutableArrayRef m = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(m, s.ref);
    CFArrayAppendValue(m, kCFBooleanTrue);
    EXPECT_EQ(CFGetRetainCount(s.ref), 2);
    EXPECT_EQ(CFArrayGetCount(m), 2);
    EXPECT_EQ(CFArrayGetValueAtIndex(m, 0), s.ref);
    // The index just past the end gives null, so a null result does not prove that a value is
    // stored there.
    EXPECT_EQ(CFArrayGetValueAtIndex(m, 2), nullptr);

    const void* values[] = {s.ref};
    CF fixed(CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks));
    EXPECT_EQ(CFGetRetainCount(s.ref), 3);
    // Casting away the const does not make the array mutable: the append is ignored, and the count
    // remains 1.
    CFArrayAppendValue(const_cast<CFMutableArrayRef>(static_cast<CFArrayRef>(fixed.ref)), s.ref);
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(fixed.ref)), 1);  // not mutable

    // Releasing the last reference to the mutable array also releases its values: s drops from 3
    // to 2, held now by the wrapper and by fixed.
    CFRelease(m);
    EXPECT_EQ(CFGetRetainCount(s.ref), 2);
    // Without callbacks the array stores the bare pointer and retains nothing. The value must then
    // outlive the array, as s does here, since locals are destroyed in reverse order.
    CF plain(CFArrayCreate(nullptr, values, 1, nullptr));
    EXPECT_EQ(CFGetRetainCount(s.ref), 2);
}

TEST(CFObjects, RetainAndReleaseFromManyThreads) {
    CF s(Str("shared"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Eight threads make 160000 balanced pairs on one object. If the count were not
            // changed atomically, updates could get lost and the final count would differ from 1,
            // or the object would be freed while in use.
            for (int i = 0; i < 20000; ++i) {
                CFRetain(s.ref);
                CFRelease(s.ref);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(CFGetRetainCount(s.ref), 1);
    // The constants are never freed.
    CFRelease(kCFBooleanTrue);
    // These releases have no matching retain. The reads that follow show that the constants still
    // hold their values.
    CFRelease(kCFPreferencesAnyUser);
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_EQ(Text(kCFPreferencesAnyUser), "kCFPreferencesAnyUser");
}

TEST_F(Prefs, ValuesKeepTheirTypesAndShowAtOnce) {
    CF key(Str("k"));
    CF text(Str("w\xC3\xA9rt"));
    int32_t n = 42;
    CF num(CFNumberCreate(nullptr, kCFNumberSInt32Type, &n));
    CFPreferencesSetAppValue(key.str(), text.ref, dom());
    // Read back before any synchronise, so the value comes from memory and not from the file.
    CF got(CFPreferencesCopyAppValue(key.str(), dom()));
    ASSERT_EQ(CFGetTypeID(got.ref), CFStringGetTypeID());
    EXPECT_EQ(Text(got.ref), "w\xC3\xA9rt");

    CF flag(Str("flag")), count(Str("count"));
    CFPreferencesSetAppValue(flag.str(), kCFBooleanTrue, dom());
    CFPreferencesSetAppValue(count.str(), num.ref, dom());
    Boolean valid = false;
    EXPECT_TRUE(CFPreferencesGetAppBooleanValue(flag.str(), dom(), &valid));
    EXPECT_TRUE(valid);
    EXPECT_EQ(CFPreferencesGetAppIntegerValue(count.str(), dom(), &valid), 42);
    EXPECT_TRUE(valid);
    // Wrong kinds and missing keys report no valid value.
    CFPreferencesGetAppIntegerValue(key.str(), dom(), &valid);
    // valid was true after the read of count, so this false was written by the call: text is not
    // taken for an integer.
    EXPECT_FALSE(valid);
    CFPreferencesGetAppBooleanValue(key.str(), dom(), &valid);
    EXPECT_FALSE(valid);
    CF missing(Str("missing"));
    EXPECT_EQ(CFPreferencesCopyAppValue(missing.str(), dom()), nullptr);
    CFPreferencesGetAppBooleanValue(missing.str(), dom(), &valid);
    EXPECT_FALSE(valid);

    // Nothing reaches the disk before a synchronise.
    EXPECT_FALSE(kvtest::FileExists(AppFile()));
    EXPECT_TRUE(CFPreferencesAppSynchronize(dom()));
    EXPECT_TRUE(kvtest::FileExists(AppFile()));
    struct stat st;
    ASSERT_EQ(stat(AppFile().c_str(), &st), 0);
    // Preferences are readable and writable by their owner alone, with no rights for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Removing a key.
    CFPreferencesSetAppValue(key.str(), nullptr, dom());
    // A null value removes the key. The removal shows at once in the process and reaches the file
    // with the next synchronise.
    EXPECT_EQ(CFPreferencesCopyAppValue(key.str(), dom()), nullptr);
    EXPECT_TRUE(CFPreferencesAppSynchronize(dom()));
    EXPECT_EQ(kvtest::ReadFile(AppFile()).find("<key>k</key>"), std::string::npos);
}

TEST_F(Prefs, ScopesAreSeparateFiles) {
    CF key(Str("machineID")), v(Str("host-value")), w(Str("user-value"));
    // One key is set in two scopes with different values; neither may show through in the other.
    CFPreferencesSetValue(key.str(), v.ref, dom(), kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    CFPreferencesSetAppValue(key.str(), w.ref, dom());
    CF host(CFPreferencesCopyValue(key.str(), dom(), kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
    CF user(CFPreferencesCopyValue(key.str(), dom(), kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
    EXPECT_EQ(Text(host.ref), "host-value");
    EXPECT_EQ(Text(user.ref), "user-value");
    EXPECT_TRUE(CFPreferencesSynchronize(dom(), kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
    EXPECT_TRUE(kvtest::FileExists(HostFile()));
    // Synchronising one scope leaves the others alone: the user value is still waiting in memory,
    // so its file does not exist yet.
    EXPECT_FALSE(kvtest::FileExists(AppFile()));
    EXPECT_NE(HostFile().find(home.path() + "/kolvan/ByHost/ch.dorvel.cftest."), std::string::npos);

    // A scope that is not kept.
    CFPreferencesSetValue(key.str(), v.ref, dom(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    // For the pair current user and current host the set has no effect: the copy finds nothing and
    // the synchronise reports failure.
    EXPECT_EQ(CFPreferencesCopyValue(key.str(), dom(), kCFPreferencesCurrentUser,
                                     kCFPreferencesCurrentHost),
              nullptr);
    EXPECT_FALSE(CFPreferencesSynchronize(dom(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
}

TEST_F(Prefs, DomainCannotLeaveTheFolder) {
    std::string path = dorvel::platform::PreferencesFilePath("../../etc/x", kCFPreferencesCurrentUser,
                                                             kCFPreferencesAnyHost);
    // Each of the three slashes becomes an underscore and one more is put in front, so
    // "../../etc/x" turns into the single file name "_.._.._etc_x" inside the folder. An empty
    // domain gives an empty path.
    EXPECT_EQ(path, home.path() + "/kolvan/_.._.._etc_x.plist");
    EXPECT_EQ(dorvel::platform::PreferencesFilePath("", kCFPreferencesCurrentUser, kCFPreferencesAnyHost),
              "");
}

TEST_F(Prefs, FailedSynchroniseKeepsTheChangesForTheNextOne) {
    // The folder cannot be made while a plain file stands in its way.
    kvtest::WriteFile(home.file("kolvan"), "in the way");
    CF key(Str("a")), v(Str("1"));
    CFPreferencesSetAppValue(key.str(), v.ref, dom());
    EXPECT_FALSE(CFPreferencesAppSynchronize(dom()));
    // The failed write must not drop the value from memory.
    CF still(CFPreferencesCopyAppValue(key.str(), dom()));
    EXPECT_EQ(Text(still.ref), "1");
    ASSERT_EQ(unlink(home.file("kolvan").c_str()), 0);
    // Nothing is set again after the obstacle is removed, so this write can only come from the
    // change kept since the failed attempt.
    EXPECT_TRUE(CFPreferencesAppSynchronize(dom()));
    EXPECT_NE(kvtest::ReadFile(AppFile()).find("<string>1</string>"), std::string::npos);
}

// A synchronise that writes makes the file stay: the new file is synchronised,
// renamed over the old one, and then the folder is synchronised, so that the
// rename survives a crash as well (the calls watched in a child process).
TEST_F(Prefs, AWriteSynchronisesTheNewFileAndThenItsFolder) {
    const std::string file = AppFile();
    const std::string folder = file.substr(0, file.rfind('/'));
    // Made before the fork, so that the folder exists when the child synchronises and realpath can
    // resolve it later in the parent.
    ASSERT_TRUE(dorvel::platform::CreateFolders(folder, 0700));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kvtest::DurabilityWatch watch;
        // 77 is the agreed exit code for a watch that could not start; the parent turns it into a
        // skipped test. The child leaves through _exit throughout, so it runs no destructors and
        // the clean-up of the shared temporary folder stays with the parent.
        if (!watch.Start()) _exit(77);
        CF key(Str("k")), value(Str("v"));
        CFPreferencesSetAppValue(key.str(), value.ref, dom());
        const bool stored = CFPreferencesAppSynchronize(dom());
        // The calls are collected before the report is written, which keeps the report's own file
        // operations out of the list.
        std::string calls;
        for (const std::string& call : watch.Calls()) calls += call + "\n";
        kvtest::WriteFile(home.file("calls"), calls);
        _exit(stored ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // False if a signal ended the child; the exit code has a meaning only after this check.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no system call watch can be installed here";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the synchronise failed";
    std::vector<std::string> calls;
    std::istringstream lines(kvtest::ReadFile(home.file("calls")));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    // The expected fsync entries carry the resolved path, while the rename entry carries the path
    // as it was passed. The two differ when the temporary folder is reached through a symbolic
    // link.
    char real[PATH_MAX];
    ASSERT_NE(realpath(folder.c_str(), real), nullptr);
    const std::string canonical = real;
    const auto renamed = std::find(calls.begin(), calls.end(), "rename " + file);
    ASSERT_NE(renamed, calls.end()) << ::testing::PrintToString(calls);
    // Looks only at calls before the rename, for a path that begins with the folder and a slash:
    // the new file, whatever its name.
    EXPECT_TRUE(std::any_of(calls.begin(), renamed, [&](const std::string& c) {
        return c.rfind("fsync " + canonical + "/", 0) == 0;
    })) << "the new file is synchronised before its rename: " << ::testing::PrintToString(calls);
    // The search starts at the rename, so an earlier fsync of the folder would not satisfy it.
    EXPECT_TRUE(std::find(renamed, calls.end(), "fsync " + canonical) != calls.end())
        << "the folder is synchronised after the rename: " << ::testing::PrintToString(calls);
}

// The property list is read without the entities and documents it names: a
// file that an entity, a parameter entity or the document type names is never
// read. Where the parse goes on without it, the values around it are read;
// where it cannot (an entity left undeclared by a parameter entity that was not
// read), the file reads as empty.
TEST_F(Prefs, APropertyListReadsNoDocumentThatItNames) {
    const std::string secret = home.file("secret.txt");
    kvtest::WriteFile(secret, "SECRET-CONTENT");
    kvtest::WriteFile(home.file("ext.dtd"), "<!ENTITY ex \"SECRET-CONTENT\">");
    // The entity stands between a and z. Left unread it yields "az"; if its file were read, the
    // secret text would appear in the middle.
    const std::string body = "<plist version=\"1.0\"><dict><key>before</key><string>b</string>"
                             "<key>k</key><string>a&ex;z</string><key>after</key><string>c</string></dict></plist>";
    const struct {
        const char* what;
        std::string doctype;
        bool read;  // the values around the entity are read
    } rows[] = {
        {"an external entity", "<!DOCTYPE plist [<!ENTITY ex SYSTEM \"file://" + secret + "\">]>", true},
        {"an external entity by path", "<!DOCTYPE plist [<!ENTITY ex SYSTEM \"" + secret + "\">]>", true},
        {"the document type", "<!DOCTYPE plist SYSTEM \"file://" + home.file("ext.dtd") + "\">", true},
        {"a parameter entity",
         "<!DOCTYPE plist [<!ENTITY % p SYSTEM \"file://" + home.file("ext.dtd") + "\"> %p;]>", false},
    };
    // No synchronise has written yet in this test, so the folder has to be made before the file is
    // placed by hand.
    ASSERT_TRUE(dorvel::platform::CreateFolders(AppFile().substr(0, AppFile().rfind('/')), 0700));
    CF before(Str("before")), key(Str("k")), after(Str("after"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kvtest::WriteFile(AppFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + row.doctype + body);
        ASSERT_TRUE(CFPreferencesAppSynchronize(dom()));  // read anew from the file
        CF value(CFPreferencesCopyAppValue(key.str(), dom()));
        CF b(CFPreferencesCopyAppValue(before.str(), dom())), c(CFPreferencesCopyAppValue(after.str(), dom()));
        if (row.read) {
            ASSERT_NE(value.ref, nullptr);
            EXPECT_EQ(Text(value.ref), "az");
            EXPECT_EQ(Text(b.ref), "b");
            EXPECT_EQ(Text(c.ref), "c");
        } else {
            // The file is dropped as a whole: even the key that stands before the entity is
            // missing, although the synchronise itself reported success.
            EXPECT_EQ(value.ref, nullptr) << Text(value.ref);
            EXPECT_EQ(b.ref, nullptr);
        }
    }
}

TEST_F(Prefs, TextThatXmlCannotCarryFailsTheSynchronise) {
    // XML 1.0 does not allow U+0001, not even as a character reference. The synchronise fails and
    // leaves no file behind, not even a partial one.
    CF key(Str("bad")), v(Str("a\x01z"));
    CFPreferencesSetAppValue(key.str(), v.ref, dom());
    EXPECT_FALSE(CFPreferencesAppSynchronize(dom()));
    EXPECT_FALSE(kvtest::FileExists(AppFile()));
}

TEST_F(Prefs, ManyThreadsSetAndSynchronise) {
    const int kThreads = 8, kKeys = 25;
    std::vector<std::thread> threads;
    // t is captured by value, because the loop goes on changing it while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                std::string name = "t" + std::to_string(t) + "k" + std::to_string(i);
                CF key(Str(name.c_str()));
                // Distinct for each thread and key, since i stays below 1000: thread 3 with key 7
                // stores 3007 under "t3k7". A mixed-up entry would show in the file.
                int32_t n = t * 1000 + i;
                CF num(CFNumberCreate(nullptr, kCFNumberSInt32Type, &n));
                CFPreferencesSetAppValue(key.str(), num.ref, dom());
                CF back(CFPreferencesCopyAppValue(key.str(), dom()));
                EXPECT_TRUE(CFEqual(back.ref, num.ref));
                // Each thread synchronises at i = 0, 5, 10, 15 and 20, so 40 writes overlap with
                // sets from other threads, and none of them may lose a change.
                if (i % 5 == 0) {
                    EXPECT_TRUE(CFPreferencesAppSynchronize(dom()));
                }
            }
        });
    for (auto& t : threads) t.join();
    // Keys 21 to 24 of a thread are set after its last synchronise, so this one is needed to bring
    // all 200 entries to the file.
    ASSERT_TRUE(CFPreferencesAppSynchronize(dom()));
    std::string file = kvtest::ReadFile(AppFile());
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kKeys; ++i) {
            // Ties the check to the layout of the file: the value follows its key on a new line,
            // indented by one tab.
            std::string entry = "<key>t" + std::to_string(t) + "k" + std::to_string(i) +
                                "</key>\n\t<integer>" + std::to_string(t * 1000 + i) + "</integer>";
            EXPECT_NE(file.find(entry), std::string::npos) << entry;
        }
}

// A synchronise writes the file only when what was set changes what the file
// holds: a value the file has already costs no write (the file keeps its inode,
// modification time and bytes), while a value that differs in type, a removal,
// or a value that another writer changed in the file meanwhile is written.
TEST_F(Prefs, SynchroniseWritesOnlyWhatChangesTheFile) {
    // Inode, modification time to the nanosecond, and contents together. A rewrite with identical
    // bytes still changes the stamp, because the new file is renamed over the old one.
    const auto stamp = [&] {
        struct stat st {};
        if (stat(AppFile().c_str(), &st) != 0) return std::string("none");
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + "\n" + kvtest::ReadFile(AppFile());
    };
    CF key(Str("k")), other(Str("o")), text(Str("v")), changed(Str("w"));
    int32_t one = 1;
    double real_one = 1.0;
    CF number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &one));
    CF real(CFNumberCreate(nullptr, kCFNumberDoubleType, &real_one));
    CFPreferencesSetAppValue(key.str(), text.ref, dom());
    CFPreferencesSetAppValue(other.str(), number.ref, dom());
    ASSERT_TRUE(CFPreferencesAppSynchronize(dom()));

    // The rows build on each other, so their order matters: each starts from the file that the
    // previous one left. They begin with k = "v" and o = 1; later k becomes "w" and o is removed,
    // which the last row and the final checks rely on.
    const struct {
        const char* what;
        // Returns void because ASSERT_TRUE, used in some rows, needs a void function; a failure
        // there leaves the lambda, not the test.
        std::function<void()> set;  // before the synchronise
        bool written;
    } rows[] = {
        {"nothing set", [] {}, false},
        {"the same text", [&] { CFPreferencesSetAppValue(key.str(), text.ref, dom()); }, false},
        {"the same number", [&] { CFPreferencesSetAppValue(other.str(), number.ref, dom()); }, false},
        {"the same Boolean twice",
         [&] {
             CFPreferencesSetAppValue(other.str(), kCFBooleanTrue, dom());
             ASSERT_TRUE(CFPreferencesAppSynchronize(dom()));
             CFPreferencesSetAppValue(other.str(), kCFBooleanTrue, dom());
         },
         false},
        {"a key removed that the file lacks", [&] { CFPreferencesSetAppValue(CF(Str("absent")).str(), nullptr, dom()); }, false},
        {"another text", [&] { CFPreferencesSetAppValue(key.str(), changed.ref, dom()); }, true},
        {"an integer where the file holds a real number of its value",
         [&] {
             // Stores 1.0 first, so that the integer 1 set afterwards equals it in value and
             // differs in type alone, which counts as a change.
             CFPreferencesSetAppValue(other.str(), real.ref, dom());
             ASSERT_TRUE(CFPreferencesAppSynchronize(dom()));
             CFPreferencesSetAppValue(other.str(), number.ref, dom());
         },
         true},
        {"a key removed", [&] { CFPreferencesSetAppValue(other.str(), nullptr, dom()); }, true},
        {"the value the process saw, after another writer changed the file",
         [&] {
             std::string file = kvtest::ReadFile(AppFile());
             // 18 is the length of "<string>w</string>": 8 + 1 + 9. The process still remembers
             // "w" while the file now says "x", so setting "w" must be compared with the file and
             // not with memory.
             file.replace(file.find("<string>w</string>"), 18, "<string>x</string>");
             kvtest::WriteFile(AppFile(), file);
             CFPreferencesSetAppValue(key.str(), changed.ref, dom());
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.set();
        // Taken after set(), because some rows write the file themselves while preparing; only the
        // synchronise below is measured.
        const std::string before = stamp();
        EXPECT_TRUE(CFPreferencesAppSynchronize(dom()));
        EXPECT_EQ(stamp() != before, row.written);
    }
    CF got(CFPreferencesCopyAppValue(key.str(), dom()));
    EXPECT_EQ(Text(got.ref), "w");
    EXPECT_NE(kvtest::ReadFile(AppFile()).find("<string>w</string>"), std::string::npos);
    EXPECT_EQ(CFPreferencesCopyAppValue(other.str(), dom()), nullptr);
}
