/*
 * Checks the file classes against a real file system: path handling, the mapping of errno to
 * exceptions, queries, creation, removal, listing and permissions, and at the end the timer. The
 * fixture gives each of its tests a temporary folder of its own, in which helpers make files and
 * folders and return their full paths. Failures are mostly checked by exact type, message and
 * code, since the message carries the path and the code the errno value. The permission cases for
 * other users run only as root, because they change owners and act under another user.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <typeinfo>

#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Handles.h"
#include "foundation/Timer.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/TestSupport.h"

using namespace dorvel::common;

namespace {

const uid_t kNobody = kvtest::kNobody;

// The order in which a folder lists its entries is not specified, so listings are compared as
// sets. A name listed twice would not show up here.
std::set<std::string> Sorted(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

}  // namespace

// Exactly one final slash goes, so "a//" keeps one and becomes "a/". The root is the exception:
// without its only slash the path would be empty.
TEST(File, KeepsThePathWithoutOneTrailingSlash) {
    struct SlashCase {
        const char* given;
        const char* kept;
    };
    for (const auto& c : std::vector<SlashCase>{
             {"a/b/", "a/b"}, {"/", "/"}, {"a//", "a/"}, {"", ""}, {"x", "x"}}) {
        EXPECT_EQ(File(c.given).GetPath(), c.kept);
        EXPECT_EQ(File(std::string(c.given)).GetPath(), c.kept);
        // The same object takes both assignments, so the second also shows that an earlier path is
        // replaced.
        File f;
        f = c.given;
        EXPECT_EQ(f.GetPath(), c.kept);
        f = std::string(c.given);
        EXPECT_EQ(f.GetPath(), c.kept);
    }
    EXPECT_EQ(File(Path("/a/b", true)).GetPath(), "/a/b");
    File f;
    f = Path("/", true);
    EXPECT_EQ(f.GetPath(), "/");
    File copy(f);
    EXPECT_EQ(copy.GetPath(), "/");
}

TEST(File, ErrnoBecomesTheMatchingException) {
    struct ErrnoCase {
        int error;
        // A reference, because type_info cannot be copied; the objects that typeid yields live
        // until the program ends.
        const std::type_info& type;
        const char* message;
    };
    const std::vector<ErrnoCase> cases = {
        {EPERM, typeid(FileAccessDeniedException), "insufficient permissions: /p"},
        {ENOENT, typeid(FileNotFoundException), "/p"},
        {EIO, typeid(IOException), "/p"},
        {EACCES, typeid(FileAccessDeniedException), "/p"},
        {EEXIST, typeid(FileExistsException), "/p"},
        {ENOTDIR, typeid(OpenFileException), "not a directory: /p"},
        {EISDIR, typeid(OpenFileException), "not a file: /p"},
        {ENFILE, typeid(FileException), "too many open files: /p"},
        {EMFILE, typeid(FileException), "too many open files: /p"},
        {ENOSPC, typeid(FileException), "no space left on device: /p"},
        {EROFS, typeid(FileReadOnlyException), "/p"},
        {ENAMETOOLONG, typeid(FileException), "path syntax is not valid: /p"},
        {ENOTEMPTY, typeid(FileException), "directory not empty: /p"},
        {EDQUOT, typeid(FileException), "disk quota exceeded: /p"},
        {EBUSY, typeid(FileException), "Device or resource busy: /p"},
        {EXDEV, typeid(FileException), "Invalid cross-device link: /p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Set directly before the call, after the trace is in place, because library calls in
        // between may change errno.
        errno = c.error;
        try {
            File::HandleLastError("/p");
        } catch (const Exception& e) {
            // Compares the exact type, since the handler takes the whole family: a
            // FileNotFoundException must not pass where a plain FileException is expected.
            EXPECT_EQ(typeid(e), c.type) << e.Name();
            // Some errors put a fixed text before the path and others give the path alone. EBUSY
            // and EXDEV show the system's own error text in front, as in "Device or resource busy:
            // /p".
            EXPECT_EQ(e.Message(), c.message);
            EXPECT_EQ(e.Code(), c.error);
        }
    }
}

// GoogleTest builds a new fixture object for each test, so names such as "d" or "plain" can be
// used again without clashing.
class FileSystem : public ::testing::Test {
protected:
    kvtest::TempDir tmp_;
    std::string Make(const std::string& name, const std::string& content = "x") {
        kvtest::WriteFile(tmp_.file(name), content);
        return tmp_.file(name);
    }
    std::string MakeDir(const std::string& name) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns a string.
        EXPECT_EQ(mkdir(tmp_.file(name).c_str(), 0755), 0);
        return tmp_.file(name);
    }
};

TEST_F(FileSystem, QueriesOnMissingPathsThrowFileNotFound) {
    const std::string missing = tmp_.file("missing");
    File f(missing);
    EXPECT_FALSE(f.Exists());
    // Exists() answers false for a missing path, while these calls throw. Remove works on a copy
    // of the File, and its recursive form does not treat a missing path as already done.
    for (const auto& query : std::vector<std::function<void()>>{
             [&] { f.IsFile(); }, [&] { f.IsDirectory(); }, [&] { f.IsLink(); },
             [&] { f.CanRead(); }, [&] { f.CanWrite(); }, [&] { File(f).Remove(); },
             [&] { File(f).Remove(true); }}) {
        try {
            query();
            ADD_FAILURE() << "no exception";
        } catch (const FileNotFoundException& e) {
            EXPECT_EQ(e.Message(), missing);
            EXPECT_EQ(e.Code(), ENOENT);
            EXPECT_EQ(e.DisplayText(), "File not found: " + missing);
        }
    }
    // A regular file used as a folder.
    const std::string file = Make("plain");
    // Here the path runs through a regular file, so the system reports ENOTDIR instead of ENOENT
    // and the exception type changes with it.
    try {
        File(file + "/x").IsFile();
        ADD_FAILURE() << "no exception";
    } catch (const OpenFileException& e) {
        EXPECT_EQ(e.Message(), "not a directory: " + file + "/x");
        EXPECT_EQ(e.Code(), ENOTDIR);
    }
}

TEST_F(FileSystem, KindsOfObjects) {
    const std::string file = Make("f");
    const std::string dir = MakeDir("d");
    ASSERT_EQ(symlink(dir.c_str(), tmp_.file("link").c_str()), 0);
    ASSERT_EQ(symlink(tmp_.file("nowhere").c_str(), tmp_.file("dangling").c_str()), 0);

    struct KindCase {
        std::string path;
        bool isFile, isDir, isLink;
    };
    // IsDirectory follows a link and IsLink looks at the link itself, so a link to a folder is
    // both. The two questions are independent and not a choice of one kind.
    for (const auto& c : std::vector<KindCase>{{file, true, false, false},
                                               {dir, false, true, false},
                                               {dir + "/", false, true, false},
                                               {tmp_.file("link"), false, true, true}}) {
        File f(c.path);
        EXPECT_TRUE(f.Exists()) << c.path;
        EXPECT_EQ(f.IsFile(), c.isFile) << c.path;
        EXPECT_EQ(f.IsDirectory(), c.isDir) << c.path;
        EXPECT_EQ(f.IsLink(), c.isLink) << c.path;
    }
    // The link exists but its target does not. Exists and IsFile follow it and find nothing, one
    // answering false and the other throwing, while IsLink still succeeds.
    File dangling(tmp_.file("dangling"));
    EXPECT_FALSE(dangling.Exists());
    EXPECT_TRUE(dangling.IsLink());
    EXPECT_THROW(dangling.IsFile(), FileNotFoundException);
}

TEST_F(FileSystem, CreateDirAndCreateDirs) {
    File existing(MakeDir("d"));
    // The result tells whether the folder was made by this call: false for one already there, true
    // for a new one. A regular file of that name is an error, not a false.
    EXPECT_FALSE(existing.CreateDir());
    File fresh(tmp_.file("new/"));
    EXPECT_TRUE(fresh.CreateDir());
    EXPECT_TRUE(File(tmp_.file("new")).IsDirectory());

    const std::string file = Make("plain", "keep");
    try {
        File(file).CreateDir();
        ADD_FAILURE() << "no exception";
    } catch (const FileExistsException& e) {
        EXPECT_EQ(e.Code(), EEXIST);
        EXPECT_EQ(e.Message(), file);
    }
    // CreateDir makes one level only, so a missing parent is reported as not found.
    EXPECT_THROW(File(tmp_.file("no/parent")).CreateDir(), FileNotFoundException);

    MakeDir("x");
    File chain(tmp_.file("x/y/z"));
    // Only "x" exists, so both "y" and "z" have to be made, parent first.
    chain.CreateDirs();
    EXPECT_TRUE(File(tmp_.file("x/y")).IsDirectory());
    EXPECT_TRUE(File(tmp_.file("x/y/z")).IsDirectory());
    chain.CreateDirs();  // exists: nothing

    File(file).CreateDirs();  // exists as a file: nothing
    EXPECT_EQ(kvtest::ReadFile(file), "keep");
    // Differs from the case above: the file is now in the middle of the path, where a folder is
    // needed, so ENOTDIR surfaces as OpenFileException.
    EXPECT_THROW(File(file + "/sub/dir").CreateDirs(), OpenFileException);

    // Relative paths, from the working folder.
    kvtest::ScopedWorkingDir inTmp(tmp_.path());
    // None of the three levels exists, and the first has no parent in the text, so it must be made
    // in the working folder.
    File("rel/a/b/").CreateDirs();
    EXPECT_TRUE(File(tmp_.file("rel/a/b")).IsDirectory());
}

TEST_F(FileSystem, RemoveFilesFoldersAndLinks) {
    MakeDir("full");
    Make("full/f");
    MakeDir("full/sub");
    Make("full/sub/g");
    try {
        // Without the flag a folder with content is refused, and its content has to survive, since
        // the link checks below still look for full/sub/g.
        File(tmp_.file("full")).Remove();
        ADD_FAILURE() << "no exception";
    } catch (const FileException& e) {
        // The handler would also take a subclass; this pins the plain FileException that ENOTEMPTY
        // maps to.
        EXPECT_EQ(typeid(e), typeid(FileException));
        EXPECT_EQ(e.Message(), "directory not empty: " + tmp_.file("full"));
        EXPECT_EQ(e.Code(), ENOTEMPTY);
    }

    // A link to a folder goes alone, with or without the flag.
    ASSERT_EQ(symlink(tmp_.file("full").c_str(), tmp_.file("link1").c_str()), 0);
    ASSERT_EQ(symlink(tmp_.file("full").c_str(), tmp_.file("link2").c_str()), 0);
    File(tmp_.file("link1")).Remove();
    File(tmp_.file("link2")).Remove(true);
    EXPECT_FALSE(kvtest::FileExists(tmp_.file("link1")));
    EXPECT_FALSE(kvtest::FileExists(tmp_.file("link2")));
    EXPECT_TRUE(kvtest::FileExists(tmp_.file("full/sub/g")));

    // A link inside a removed tree is not followed either.
    const std::string outside = MakeDir("outside");
    Make("outside/precious");
    ASSERT_EQ(symlink(outside.c_str(), tmp_.file("full/sub/out").c_str()), 0);
    // The recursive removal must unlink "out" itself. Going through it would delete files outside
    // the tree that was named.
    File(tmp_.file("full")).Remove(true);
    EXPECT_FALSE(kvtest::FileExists(tmp_.file("full")));
    EXPECT_TRUE(kvtest::FileExists(tmp_.file("outside/precious")));

    File file(Make("single"));
    file.Remove();
    // The object outlives the file it names, and Exists asks the file system again.
    EXPECT_FALSE(file.Exists());
    File empty(MakeDir("empty"));
    empty.Remove();
    EXPECT_FALSE(empty.Exists());
}

TEST_F(FileSystem, ListAndIterateAFolder) {
    const std::string dir = MakeDir("d");
    Make("d/a");
    Make("d/b.xml");
    MakeDir("d/sub");

    // The old entry shows that List replaces the content of the vector and does not append to it.
    std::vector<std::string> names = {"stale"};
    File(dir + "/").List(names);
    EXPECT_EQ(Sorted(names), (std::set<std::string>{"a", "b.xml", "sub"}));
    std::vector<File> files;
    File(dir).List(files);
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.GetPath());
    // A list of names holds bare entries, while a list of File objects holds them joined to the
    // folder. The trailing slash given to the first call plays no part in either.
    EXPECT_EQ(Sorted(paths), (std::set<std::string>{dir + "/a", dir + "/b.xml", dir + "/sub"}));

    // The same entries, in the same order, from each way of making an iterator.
    std::vector<std::unique_ptr<DirectoryIterator>> iterators;
    iterators.emplace_back(new DirectoryIterator(dir));
    iterators.emplace_back(new DirectoryIterator(Path(dir, false)));
    iterators.emplace_back(new DirectoryIterator(File(dir + "/")));
    for (auto& it : iterators) {
        std::vector<std::string> seen;
        // A new iterator already stands on its first entry, so the body comes before Next, and an
        // empty name means there is none. With three entries Next answers true twice and then
        // false, which ends the loop.
        while (!it->GetFileName().empty()) {
            seen.push_back(it->GetFileName());
            EXPECT_EQ(it->get_path().ToString(), dir + "/" + it->GetFileName());
            EXPECT_EQ(it->get_file().GetPath(), dir + "/" + it->GetFileName());
            if (!it->Next()) break;
        }
        // Compared in order and not as sets: the folder has not changed since List filled the
        // names.
        EXPECT_EQ(seen, names);
        const std::string last = it->GetFileName();
        EXPECT_FALSE(it->Next());
        EXPECT_EQ(it->GetFileName(), last);  // the last entry stays
    }

    MakeDir("empty");
    // An empty folder, a missing one and a regular file all behave as a folder without entries: no
    // exception, no name and Next false at once. The text of the iterator still names the folder,
    // with a final slash.
    for (const std::string& folder : {tmp_.file("empty"), tmp_.file("missing"), tmp_.file("d/a")}) {
        SCOPED_TRACE(folder);
        DirectoryIterator it(folder);
        EXPECT_EQ(it.GetFileName(), "");
        EXPECT_EQ(it.ToString(), folder + "/");
        EXPECT_FALSE(it.Next());
        // In the first round the vector still holds the three names from above, so this also shows
        // that it is emptied when there is nothing to list.
        File(folder).List(names);
        EXPECT_TRUE(names.empty());
    }
    // An iterator without a folder may be advanced too; it just reports the end.
    DirectoryIterator none;
    EXPECT_FALSE(none.Next());
}

// A listing of an open folder: every entry with its type, none of "." and
// "..", and the descriptor left as it was, so that it lists alike again.
TEST_F(FileSystem, ListFolderListsAnOpenFolderAndLeavesItsDescriptor) {
    Make("a.xml");
    MakeDir("sub");
    ASSERT_EQ(symlink("a.xml", tmp_.file("link").c_str()), 0);
    const UniqueFd folder(open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // Reading a folder moves the position of its open descriptor. The second round would come back
    // empty if the listing left the position at the end.
    for (int round = 0; round < 2; ++round) {
        std::vector<FolderEntry> entries{{"stale", DT_REG}};
        ASSERT_EQ(ListFolder(folder.get(), entries), 0);
        std::map<std::string, unsigned char> listed;
        for (const FolderEntry& e : entries) listed[e.name] = e.type;
        // Three entries means that the stale one is gone and that "." and ".." were left out.
        ASSERT_EQ(listed.size(), 3u) << round;
        for (const auto& [name, type] : std::map<std::string, unsigned char>{
                 {"a.xml", DT_REG}, {"sub", DT_DIR}, {"link", DT_LNK}}) {
            ASSERT_EQ(listed.count(name), 1u) << name;
            // Some file systems do not report the type of an entry, so DT_UNKNOWN has to be
            // accepted beside the real one.
            EXPECT_TRUE(listed[name] == type || listed[name] == DT_UNKNOWN) << name;
        }
    }
    std::vector<FolderEntry> entries;
    const UniqueFd file(open(tmp_.file("a.xml").c_str(), O_RDONLY | O_CLOEXEC));
    // Errors come back as the errno value and are not thrown, and the entries stay empty. A valid
    // descriptor of a regular file gives ENOTDIR, an invalid one EBADF.
    EXPECT_EQ(ListFolder(file.get(), entries), ENOTDIR);
    EXPECT_EQ(ListFolder(-1, entries), EBADF);
    EXPECT_TRUE(entries.empty());
}

TEST_F(FileSystem, ReadAndWritePermissions) {
    // The owner's bits decide for the owner, also for root.
    struct ModeCase {
        mode_t mode;
        bool read, write;
    };
    // In the last case, 0077, everybody but the owner has full rights and the answers are still
    // false, so the bits of the classes are not added together.
    for (const auto& c : std::vector<ModeCase>{{0600, true, true},
                                               {0400, true, false},
                                               {0200, false, true},
                                               {0077, false, false}}) {
        // The mode goes into the name in decimal, so 0600 makes "m384" and each case gets a file
        // of its own.
        const std::string f = Make("m" + std::to_string(c.mode));
        ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
        EXPECT_EQ(File(f).CanRead(), c.read) << std::oct << c.mode;
        EXPECT_EQ(File(f).CanWrite(), c.write) << std::oct << c.mode;
    }
    // A skip leaves the test here; failures of the checks above still count.
    if (!kvtest::IsRoot()) GTEST_SKIP() << "the cases for other users need root";

    // For somebody else's file root may always read and write ...
    const std::string foreign = Make("foreign");
    ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(foreign.c_str(), 0600), 0);
    // With 0600 and another owner the bits give root nothing, so the two true answers come from
    // being root.
    EXPECT_TRUE(File(foreign).CanRead());
    EXPECT_TRUE(File(foreign).CanWrite());

    // ... while for others the others' bits decide.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    // The chmod opens only the temporary folder itself. A folder above it may still keep the other
    // user out, and then the following cases could not tell a file's mode from an unreachable
    // path.
    if (!kvtest::NobodyCanReach(tmp_.path())) GTEST_SKIP() << "nobody cannot reach the temporary folder";
    const std::string mine = Make("mine");
    ASSERT_EQ(chmod(mine.c_str(), 0604), 0);
    // 0604 gives others reading but no writing, so both answers are tested in one go. The outcome
    // comes back as a number, 0 meaning as expected.
    EXPECT_EQ(kvtest::RunAsNobody([&] {
                  File f(mine);
                  return f.CanRead() && !f.CanWrite() ? 0 : 1;
              }),
              0);
    ASSERT_EQ(chmod(mine.c_str(), 0600), 0);
    EXPECT_EQ(kvtest::RunAsNobody([&] { return !File(mine).CanRead() ? 0 : 1; }), 0);

    // A folder that may not be searched: EACCES.
    const std::string locked = MakeDir("locked");
    ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
    EXPECT_EQ(kvtest::RunAsNobody([&] {
                  // The file "x" does not exist, but without search permission on the folder the
                  // system cannot say so and gives EACCES. The results keep the outcomes apart: 0
                  // is right, 2 a wrong code or message, 1 no exception.
                  try {
                      File(locked + "/x").IsFile();
                  } catch (const FileAccessDeniedException& e) {
                      return e.Code() == EACCES && e.Message() == locked + "/x" ? 0 : 2;
                  }
                  return 1;
              }),
              0);
}

TEST(HRTimer, MeasuresSecondsSinceStart) {
    HRTimer unset;
    // Without Start() the start is the epoch.
    const double from = static_cast<double>(std::time(nullptr));
    const double sinceEpoch = unset.Stop();
    const double to = static_cast<double>(std::time(nullptr)) + 2;  // time() may read a coarser clock
    EXPECT_GE(sinceEpoch, from);
    EXPECT_LE(sinceEpoch, to);

    // The timer reads the wall clock: measured against the same clock around it.
    HRTimer timer;
    // Read before Start, and its counterpart after Stop, so this span encloses the one the timer
    // measures and is an upper bound for it.
    const auto before = std::chrono::system_clock::now();
    timer.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double elapsed = timer.Stop();
    const double around = std::chrono::duration<double>(std::chrono::system_clock::now() - before).count();
    // The sleep lasts 0.3 seconds or more; 10 ms below that and 1 ms above the enclosing span are
    // left as tolerance for clock differences and rounding.
    EXPECT_GE(elapsed, 0.29);
    EXPECT_LE(elapsed, around + 0.001);
    EXPECT_GE(timer.Stop(), elapsed);  // Stop does not reset the start
}
