// The update offer's pieces without a core: the version comparison, the
// private folder for update packages, and the start of the installer.
#include "engine/UpdateOffer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/InstallerStub.h"
#include "tests/support/TestSupport.h"

using namespace dorvel::kolvan;
using namespace kvtest;

namespace {

// An installer on PATH that appends its argument count and arguments, one per
// line, to $KV_INSTALLER_LOG.
struct StubInstaller {
    StubInstaller() {
        WriteInstallerStub(dir.file("kv-test-installer"));
    }
    std::string Log() const { return dir.file("argv.log"); }

    TempDir dir;
    ScopedEnv path{"PATH", dir.path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    ScopedEnv log{"KV_INSTALLER_LOG", dir.file("argv.log")};
};

}  // namespace

TEST(UpdateVersion, ComparedByteForByteUnsigned) {
    struct Case {
        const char* build;
        const char* announced;
        bool newer;
    };
    const Case cases[] = {
        {"201410131", "201410131", false},    // equal
        {"201410131", "201410132", true},     // higher last digit
        {"201410131", "2014101310", true},    // one more digit: equal prefix, longer
        {"201410131", "20141013", false},     // a prefix of the build
        {"201410131", "10000000000", false},  // the larger number, but '1' < '2'
        {"201410131", "201410130", false},
        {"201410131", "3", true},
        {"201410131", "", false},
        {"", "1", true},
        {"201410131", "20141013\xc3\xa4", true},  // a byte above 127 is larger, not negative
        {"20141013\xc3\xa4", "201410131", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.build) + " vs " + c.announced);
        EXPECT_EQ(IsNewerVersion(c.build, c.announced), c.newer);
    }
}

class UpdateFolderTest : public ::testing::Test {
protected:
    std::string Expected() const { return cache.path() + "/ch.dorvel.kolvan/TemporaryItems"; }

    TempDir cache;
    ScopedEnv env{"XDG_CACHE_HOME", cache.path()};
};

TEST_F(UpdateFolderTest, CreatedPrivateBelowTheCacheFolder) {
    UpdateFolder folder;
    std::string why;
    ASSERT_TRUE(folder.Open(why)) << why;
    EXPECT_EQ(folder.path(), Expected());
    for (const std::string& path : {cache.path() + "/ch.dorvel.kolvan", Expected()}) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
    }

    // Without XDG_CACHE_HOME the folder lies below $HOME/.cache.
    TempDir home;
    ScopedEnv noCache("XDG_CACHE_HOME", nullptr);
    ScopedEnv homeEnv("HOME", home.path());
    UpdateFolder other;
    ASSERT_TRUE(other.Open(why)) << why;
    EXPECT_EQ(other.path(), home.path() + "/.cache/ch.dorvel.kolvan/TemporaryItems");
}

TEST_F(UpdateFolderTest, RefusedWhenALinkOrSomeoneElses) {
    TempDir elsewhere;
    struct Case {
        const char* what;
        void (*prepare)(const std::string& cache, const std::string& elsewhere);
    };
    const Case cases[] = {
        {"own folder is a link",
         [](const std::string& c, const std::string& e) { symlink(e.c_str(), (c + "/ch.dorvel.kolvan").c_str()); }},
        {"items folder is a link",
         [](const std::string& c, const std::string& e) {
             mkdir((c + "/ch.dorvel.kolvan").c_str(), 0700);
             symlink(e.c_str(), (c + "/ch.dorvel.kolvan/TemporaryItems").c_str());
         }},
        {"items folder is a file",
         [](const std::string& c, const std::string&) {
             mkdir((c + "/ch.dorvel.kolvan").c_str(), 0700);
             WriteFile(c + "/ch.dorvel.kolvan/TemporaryItems", "x");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(cache.path() + "/ch.dorvel.kolvan");
        c.prepare(cache.path(), elsewhere.path());
        UpdateFolder folder;
        std::string why;
        EXPECT_FALSE(folder.Open(why));
        EXPECT_FALSE(why.empty());
    }

    // A folder of another user (only root can make one here).
    if (!IsRoot()) GTEST_SKIP() << "needs root to give a folder to another user";
    RemoveTree(cache.path() + "/ch.dorvel.kolvan");
    mkdir((cache.path() + "/ch.dorvel.kolvan").c_str(), 0700);
    ASSERT_EQ(chown((cache.path() + "/ch.dorvel.kolvan").c_str(), 65534, 65534), 0);
    UpdateFolder folder;
    std::string why;
    EXPECT_FALSE(folder.Open(why));
    EXPECT_NE(why.find("owned"), std::string::npos) << why;
}

TEST_F(UpdateFolderTest, WriteReplacesALinkWithoutFollowingIt) {
    UpdateFolder folder;
    std::string why;
    ASSERT_TRUE(folder.Open(why)) << why;
    TempDir elsewhere;
    WriteFile(elsewhere.file("target"), "keep me");
    ASSERT_EQ(symlink(elsewhere.file("target").c_str(), (folder.path() + "/kolvan.zip").c_str()), 0);
    ASSERT_TRUE(folder.WriteFile("kolvan.zip", std::string("PK\0\1", 4), why)) << why;
    EXPECT_EQ(ReadFile(elsewhere.file("target")), "keep me");
    EXPECT_EQ(ReadFile(folder.path() + "/kolvan.zip"), std::string("PK\0\1", 4));
    struct stat st;
    ASSERT_EQ(lstat((folder.path() + "/kolvan.zip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A folder in the way is not replaced.
    mkdir((folder.path() + "/busy").c_str(), 0700);
    EXPECT_FALSE(folder.WriteFile("busy", "x", why));
}

TEST(UpdateInstaller, StartedWithThePackageAsItsOneArgumentWithoutAShell) {
    StubInstaller stub;
    TempDir dir;
    // A name that a shell would act on stays one literal argument.
    const std::string package = dir.path() + "/Kolvan $(touch " + dir.file("hacked") + ") ;x.pkg";
    std::string why;
    const pid_t pid = StartInstaller("kv-test-installer", package, why);
    ASSERT_GT(pid, 0) << why;
    const std::vector<std::string> lines = WaitForLines(stub.Log(), 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], package);
    EXPECT_FALSE(FileExists(dir.file("hacked")));

    // A path is used as it is; a program that cannot be started is refused.
    EXPECT_GT(StartInstaller(stub.dir.file("kv-test-installer"), "/tmp/b.pkg", why), 0) << why;
    EXPECT_EQ(WaitForLines(stub.Log(), 4).size(), 4u);
    for (const char* program : {"kv-no-such-installer", "", "/nonexistent/installer"}) {
        SCOPED_TRACE(program);
        why.clear();
        EXPECT_EQ(StartInstaller(program, "/tmp/c.pkg", why), -1);
        EXPECT_FALSE(why.empty());
    }
}
