// The durable-file primitive on real folders: files created under the first
// free name, moves that never replace anything (on one file system, across two,
// and on one without the no-replace rename and hard links), folders walked
// without following a link, and a full disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/DurableFile.h"
#include "foundation/File.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/SyscallFilters.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/TestSupport.h"

using namespace dorvel::common;
using kvtest::FileExists;
using kvtest::ReadFile;
using kvtest::TempDir;
using kvtest::WriteFile;

namespace {

// O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor out
// of programs started later. A failed open is not reported here, so a caller creates the folder
// first.
UniqueFd OpenDir(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// The mask drops the file type and keeps the permission, set-id and sticky bits. lstat gives the
// entry's own mode, not that of a link's target; a missing entry gives 0, which cannot pass a
// comparison with 0600 or 0700.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// stat would follow the link and report its target, and would fail outright on a dangling one;
// lstat looks at the entry itself.
bool IsLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The entries of a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    File(folder).List(names);
    // The order in which a folder lists its entries is unspecified, so the names are sorted to
    // compare equal from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// Puts what stands in the way into a folder: "name" a file holding "old",
// "name/" a folder, "@name" a link to a file outside (holding "outside"),
// "?name" a dangling link.
void Plant(const std::string& folder, const std::string& outside, const std::vector<std::string>& entries) {
    // The kind of an entry is read from its last character first, then from its first, so an entry
    // must not be empty. An assertion that fails here ends this helper alone, not the test that
    // called it.
    for (const std::string& e : entries) {
        if (e.back() == '/') {
            ASSERT_EQ(0, ::mkdir((folder + "/" + e.substr(0, e.size() - 1)).c_str(), 0700));
        } else if (e[0] == '@') {
            // Every "@" entry points to this one file, so a single look at its text afterwards
            // shows whether something was written through one of the links.
            WriteFile(outside, "outside");
            ASSERT_EQ(0, ::symlink(outside.c_str(), (folder + "/" + e.substr(1)).c_str()));
        } else if (e[0] == '?') {
            // Nothing here creates "nowhere", so the link stays dangling: a check that follows
            // links sees a free name, although the name is taken.
            ASSERT_EQ(0, ::symlink((folder + "/nowhere").c_str(), (folder + "/" + e.substr(1)).c_str()));
        } else {
            WriteFile(folder + "/" + e, "old");
        }
    }
}

// A folder on /dev/shm (tmpfs) for moves across two file systems; empty when
// there is none, or when it is the test temporary folder's file system.
class OtherFileSystem {
public:
    explicit OtherFileSystem(const std::string& beside) {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/dev/shm/kvtest.XXXXXX";
        if (!::mkdtemp(name)) return;
        path_ = name;
        struct stat a {}, b {};
        // Equal device numbers mean one file system, where a move could be a plain rename and the
        // copy would go untested. The folder is then removed and the path cleared, which also
        // leaves the destructor nothing to do.
        if (::stat(path_.c_str(), &a) != 0 || ::stat(beside.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
            kvtest::RemoveTree(path_);
            path_.clear();
        }
    }
    ~OtherFileSystem() {
        if (!path_.empty()) kvtest::RemoveTree(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(DurableFile, NumberedNames) {
    // The number goes in before the last dot: "a.b.xml" with 2 gives "a.b.2.xml". A name without a
    // dot gets one on each side of the number ("x.1."), and in ".hidden" the leading dot counts as
    // the last one, giving ".3.hidden".
    const struct {
        const char* name;
        int n;
        const char* expected;
    } rows[] = {{"a.xml", 1, "a.1.xml"}, {"a.b.xml", 2, "a.b.2.xml"}, {"x", 1, "x.1."}, {"a.1.xml", 1, "a.1.1.xml"},
                {".hidden", 3, ".3.hidden"}};
    for (const auto& row : rows) EXPECT_EQ(durable::NumberedName(row.name, row.n), row.expected) << row.name;
    const durable::Candidates names = durable::Numbered("a.xml");
    EXPECT_EQ(names(0), "a.xml");
    EXPECT_EQ(names(7), "a.7.xml");
    // An empty name marks the end of the candidates, which keeps a search for a free name finite.
    // Only, below, reaches that end at index 1.
    EXPECT_EQ(names(100001), "");
    EXPECT_EQ(durable::Only("b")(0), "b");
    EXPECT_EQ(durable::Only("b")(1), "");
}

TEST(DurableFile, ANewFileTakesTheFirstFreeNameAndNothingInTheWayIsTouched) {
    // With this mask a file created with the usual 0666 would come out as 0644, so the check for
    // 0600 below shows that the mode passed in is really used.
    const kvtest::ScopedUmask mask(022);
    const struct {
        std::vector<std::string> in_the_way;
        const char* expected;
    } rows[] = {
        {{}, "a.xml"},
        {{"a.xml"}, "a.1.xml"},
        {{"a.xml", "a.1.xml"}, "a.2.xml"},
        {{"a.xml", "a.2.xml"}, "a.1.xml"},
        {{"a.xml/"}, "a.1.xml"},             // a folder in the way
        {{"@a.xml"}, "a.1.xml"},             // a link to a file: never written through
        {{"?a.xml", "@a.1.xml"}, "a.2.xml"},  // a dangling link is taken too
    };
    // The length is given because the text holds a NUL byte, at which a plain C string would end:
    // 3 + 2 + 1 + 1 + 4 = 11 bytes.
    const std::string text = std::string("<a>\r\n\0\xff</a>", 11);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        TempDir dir;
        ASSERT_EQ(0, ::mkdir(dir.file("f").c_str(), 0700));
        Plant(dir.file("f"), dir.file("outside"), row.in_the_way);
        const UniqueFd folder = OpenDir(dir.file("f"));
        std::string used;
        ASSERT_EQ(0, durable::WriteNewFile(folder.get(), durable::Numbered("a.xml"), text, 0600, &used));
        EXPECT_EQ(used, row.expected);
        EXPECT_EQ(ReadFile(dir.file("f/" + used)), text);
        EXPECT_EQ(ModeOf(dir.file("f/" + used)), 0600u);
        if (FileExists(dir.file("outside"))) {
            EXPECT_EQ(ReadFile(dir.file("outside")), "outside");
        }
        // After the write the taken names run without a gap from "a.xml" on, so the number of
        // entries is the next free number. With "a.xml" and "a.2.xml" in the way, "a.1.xml" fills
        // the gap; three entries then make "a.3.xml" the first free name.
        EXPECT_EQ(durable::FirstFreeName(folder.get(), durable::Numbered("a.xml")),
                  durable::NumberedName("a.xml", int(Names(dir.file("f")).size())));
    }

    // Every name taken.
    TempDir dir;
    Plant(dir.path(), dir.file("outside"), {"b"});
    const UniqueFd folder = OpenDir(dir.path());
    // Failures come back as the errno value itself. When the candidates run out, that is EEXIST,
    // and the file in the way keeps its text.
    EXPECT_EQ(EEXIST, durable::WriteNewFile(folder.get(), durable::Only("b"), "x", 0600));
    EXPECT_EQ(ReadFile(dir.file("b")), "old");
}

TEST(DurableFile, AFullDiskLeavesNothingUnderTheName) {
    TempDir dir;
    const UniqueFd folder = OpenDir(dir.path());
    {
        // The size limit stands in for the full disk, so the error is EFBIG and not ENOSPC. 10000
        // bytes against 4096 let the write begin before it fails, so a partial file would show up
        // in the listing. The inner scope lifts the limit before that check.
        kvtest::FileSizeLimit limit(4096);
        EXPECT_EQ(EFBIG, durable::WriteNewFile(folder.get(), durable::Numbered("a.xml"), std::string(10000, 'x'), 0600));
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
}

// Run by DurableFile.AMoveNeverReplacesAnything, with KV_FS=nolinks on a file
// system without the no-replace rename and hard links.
TEST(DurableFileChild, DISABLED_Moves) {
    const bool nolinks = std::getenv("KV_FS") && std::string(std::getenv("KV_FS")) == "nolinks";
    if (nolinks) {
        if (!kvtest::WithoutLinksOrNoReplaceRename()) GTEST_SKIP() << "no system call filter can be installed here";
        // Proves that the filter is in force. /proc is a file system of its own, so an unfiltered
        // link from it to here would fail with another error, such as EXDEV; EPERM is the filter's
        // answer.
        ASSERT_EQ(::link("/proc/self/exe", "/nonexistent"), -1);
        ASSERT_EQ(errno, EPERM);
    }
    const kvtest::ScopedUmask mask(022);
    TempDir top;
    const OtherFileSystem shm(top.path());
    enum Where { kSameFolder, kOtherFolder, kOtherFileSystem };
    const struct {
        Where where;
        std::vector<std::string> in_the_way;
        const char* expected;
    } rows[] = {
        {kSameFolder, {}, "a.xml.aside"},
        {kSameFolder, {"a.xml.aside"}, "a.xml.1.aside"},
        {kOtherFolder, {}, "a.xml"},
        {kOtherFolder, {"a.xml", "a.1.xml"}, "a.2.xml"},
        {kOtherFolder, {"a.xml/"}, "a.1.xml"},
        {kOtherFolder, {"@a.xml", "?a.1.xml"}, "a.2.xml"},
        {kOtherFileSystem, {}, "a.xml"},
        {kOtherFileSystem, {"a.xml", "a.1.xml/", "@a.2.xml"}, "a.3.xml"},
    };
    // 9 + 1 + 1 + 10 = 21 bytes, counted out because of the NUL byte inside; a copy that treated
    // the text as a C string would stop after "<invoice>".
    const std::string text = std::string("<invoice>\0\xff</invoice>", 21);
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "where " << row.where << ", expected " << row.expected);
        // A machine without a second file system skips these rows with a message instead of
        // failing; the other rows still run.
        if (row.where == kOtherFileSystem && shm.path().empty()) {
            std::printf("skipped: /dev/shm is missing or the test temporary folder's own file system\n");
            continue;
        }
        TempDir dir;
        ASSERT_EQ(0, ::mkdir(dir.file("from").c_str(), 0700));
        const std::string to = row.where == kSameFolder    ? dir.file("from")
                               : row.where == kOtherFolder ? dir.file("to")
                                                           : shm.path() + "/to";
        // For a move within one folder the target is "from", which exists already, and a second
        // mkdir would fail with EEXIST.
        if (row.where != kSameFolder) {
            ASSERT_EQ(0, ::mkdir(to.c_str(), 0700));
        }
        Plant(to, dir.file("outside"), row.in_the_way);
        WriteFile(dir.file("from/a.xml"), text);
        // A rename keeps the mode of the source, while a copy is a new file made with the mode
        // passed in. Setting the source to 0600 lets the one mode check below hold whichever way
        // the move went.
        ASSERT_EQ(0, ::chmod(dir.file("from/a.xml").c_str(), 0600));
        const UniqueFd from_fd = OpenDir(dir.file("from")), to_fd = OpenDir(to);
        const durable::Candidates names =
            row.where == kSameFolder ? durable::Numbered("a.xml.aside") : durable::Numbered("a.xml");
        std::string used;
        ASSERT_EQ(0, durable::MoveWithoutReplacing(from_fd.get(), "a.xml", to_fd.get(), names, 0600, &used));
        EXPECT_EQ(used, row.expected);
        EXPECT_FALSE(FileExists(dir.file("from/a.xml")));
        EXPECT_EQ(ReadFile(to + "/" + used), text);
        EXPECT_EQ(ModeOf(to + "/" + used), 0600u);
        for (const std::string& e : row.in_the_way) {
            // Strips the marker that Plant understands, to get the name on disk. A link must still
            // be a link, not a file put in its place; the text behind it is checked after the
            // loop.
            const std::string name = e[0] == '@' || e[0] == '?' ? e.substr(1) : e;
            if (e[0] == '@' || e[0] == '?') {
                EXPECT_TRUE(IsLink(to + "/" + name)) << name;
            } else if (e.back() != '/') {
                EXPECT_EQ(ReadFile(to + "/" + name), "old");
            }
        }
        if (FileExists(dir.file("outside"))) {
            EXPECT_EQ(ReadFile(dir.file("outside")), "outside");
        }
        // The folder on /dev/shm outlives the row, unlike the TempDir, so "to" has to go before
        // the next row creates it again.
        if (row.where == kOtherFileSystem) kvtest::RemoveTree(to);
    }

    // A full disk on the copy of a move across two file systems (or, without
    // hard links, on one): the source stays whole, no part of a copy remains.
    const std::string far = nolinks ? top.file("far") : shm.path().empty() ? "" : shm.path() + "/far";
    // Without a second file system and with hard links at hand, no copy can be forced, so there is
    // nothing left to test.
    if (far.empty()) return;
    ASSERT_EQ(0, ::mkdir(top.file("near").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(far.c_str(), 0700));
    // Written before the limit is set, since 20000 bytes would run into the 4096 allowed below and
    // the set-up itself would fail.
    WriteFile(top.file("near/big.xml"), std::string(20000, 'b'));
    const UniqueFd near_fd = OpenDir(top.file("near")), far_fd = OpenDir(far);
    {
        kvtest::FileSizeLimit limit(4096);
        EXPECT_EQ(EFBIG, durable::MoveWithoutReplacing(near_fd.get(), "big.xml", far_fd.get(),
                                                       durable::Numbered("big.xml"), 0600));
    }
    EXPECT_EQ(ReadFile(top.file("near/big.xml")), std::string(20000, 'b'));
    EXPECT_EQ(Names(far), std::vector<std::string>{});
}

TEST(DurableFile, AMoveNeverReplacesAnything) {
    // The moves run in child processes, once plainly and once with KV_FS=nolinks, so the filter
    // set up there does not reach the other tests of this process. The DISABLED_ prefix keeps the
    // child test out of an ordinary run.
    kvtest::ExpectChildPasses("DurableFileChild.DISABLED_Moves", {"", "KV_FS=nolinks"});
}

TEST(DurableFile, MoveFailures) {
    TempDir dir;
    const UniqueFd folder = OpenDir(dir.path());
    // Nothing to move; every name taken.
    EXPECT_EQ(ENOENT, durable::MoveWithoutReplacing(folder.get(), "gone.xml", folder.get(),
                                                    durable::Only("there.xml"), 0600));
    WriteFile(dir.file("a.xml"), "a");
    WriteFile(dir.file("b.xml"), "b");
    // With one candidate, and that one taken, the move gives up with EEXIST. Both files must then
    // be as before: neither the source lost nor the target overwritten.
    EXPECT_EQ(EEXIST, durable::MoveWithoutReplacing(folder.get(), "a.xml", folder.get(), durable::Only("b.xml"), 0600));
    EXPECT_EQ(ReadFile(dir.file("a.xml")), "a");
    EXPECT_EQ(ReadFile(dir.file("b.xml")), "b");
}

TEST(DurableFile, FoldersAreWalkedWithoutFollowingALink) {
    const kvtest::ScopedUmask mask(022);
    // The rows with a link or a file in the way pass create as true, so making the missing folders
    // must not become a way round the obstacle. "a/../a" would end inside the base, yet it is
    // refused with EINVAL because of the ".." itself.
    const struct {
        const char* what;
        std::vector<std::string> setup;  // below the base: "d/" a folder, "f" a file, "l>target" a link
        std::string below;
        bool create;
        int error;
    } rows[] = {
        {"made with its parents", {}, "a/b/c", true, 0},
        {"there already", {"a/", "a/b/"}, "a/b", false, 0},
        {"missing", {}, "a/b", false, ENOENT},
        {"a link at the first folder", {"l>outside"}, "l/b", true, ELOOP},
        {"a link at the last folder", {"a/", "a/l>outside"}, "a/l", true, ELOOP},
        {"a dangling link", {"a/", "a/l>nowhere"}, "a/l/c", true, ELOOP},
        {"a file in the way", {"a/", "a/f"}, "a/f/c", true, ENOTDIR},
        {"a way up", {"a/"}, "a/../a", true, EINVAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const std::string base = dir.file("base/");
        ASSERT_EQ(0, ::mkdir(base.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(dir.file("outside").c_str(), 0700));
        for (const std::string& s : row.setup) {
            // The arrow is looked for first. A link's name is below the base but its target is
            // beside it: "a/l>outside" makes base/a/l point to the "outside" folder next to the
            // base. Entries are made in order, so a parent stands before its children.
            const size_t arrow = s.find('>');
            if (arrow != std::string::npos)
                ASSERT_EQ(0, ::symlink(dir.file(s.substr(arrow + 1)).c_str(), (base + s.substr(0, arrow)).c_str()));
            else if (s.back() == '/')
                ASSERT_EQ(0, ::mkdir((base + s).c_str(), 0755));
            else
                WriteFile(base + s, "a file");
        }
        // Starts at a value no row expects, so the call has to set it on success too, to 0.
        int error = -1;
        const UniqueFd opened = durable::OpenFolderBelow(base + row.below + "/", base, row.create, 0700, error);
        EXPECT_EQ(error, row.error) << std::strerror(error);
        EXPECT_EQ(bool(opened), row.error == 0);
        // Nothing was made through a link.
        EXPECT_EQ(Names(dir.file("outside")), std::vector<std::string>{});
        // Creating a folder through the dangling link would have made its target appear here.
        EXPECT_FALSE(FileExists(dir.file("nowhere")));
        // Modes are checked just where the walk made the folders itself. The first parent "a" is
        // looked at as well as the last folder, since both must get 0700.
        if (row.error == 0 && row.create) {
            EXPECT_EQ(ModeOf(base + "a"), 0700u);
            EXPECT_EQ(ModeOf(base + row.below), 0700u);
        }
        if (opened) {
            // What is made through the descriptor lands in the folder walked to.
            ASSERT_EQ(0, durable::WriteNewFile(opened.get(), durable::Only("x"), "x", 0600));
            EXPECT_EQ(ReadFile(base + row.below + "/x"), "x");
        }
    }

    // The base itself, and a folder outside it, are the user's choice: a link
    // there is followed.
    TempDir dir;
    ASSERT_EQ(0, ::mkdir(dir.file("real").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(dir.file("real").c_str(), dir.file("chosen").c_str()));
    int error = -1;
    // The link is the base itself, so the walk goes through it and "in" appears in the real
    // folder. Compare the rows above, where a link below the base gives ELOOP.
    EXPECT_TRUE(durable::OpenFolderBelow(dir.file("chosen/in/"), dir.file("chosen/"), true, 0700, error)) << error;
    EXPECT_TRUE(FileExists(dir.file("real/in")));
    // "chosen/" does not lie below "elsewhere/", so the rule against links does not apply and the
    // link is opened. The next call has an empty base and still makes the missing parent "new".
    EXPECT_TRUE(durable::OpenFolderBelow(dir.file("chosen/"), dir.file("elsewhere/"), false, 0700, error)) << error;
    EXPECT_TRUE(durable::OpenFolderBelow(dir.file("new/deeper/"), "", true, 0700, error)) << error;
    EXPECT_EQ(ModeOf(dir.file("new/deeper")), 0700u);
}

TEST(DurableFile, FindHoldingLooksAtTheTakenNamesUpToTheFirstFreeOne) {
    // Names are tried in order and the search ends at the first free one. With "a.xml" and
    // "a.2.xml" present, "a.1.xml" is free, so the match in "a.2.xml" is not reached. The whole
    // content has to be equal: "text and more" does not count as "text".
    const struct {
        std::vector<std::pair<std::string, std::string>> files;  // name -> content; "@" content: a link to it
        const char* expected;
    } rows[] = {
        {{}, ""},
        {{{"a.xml", "text"}}, "a.xml"},
        {{{"a.xml", "other"}, {"a.1.xml", "text"}}, "a.1.xml"},
        {{{"a.xml", "text and more"}}, ""},
        {{{"a.xml", "@text"}}, ""},                       // a link is not ours
        {{{"a.xml", "other"}, {"a.2.xml", "text"}}, ""},  // beyond the first free name
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        TempDir dir;
        for (const auto& [name, content] : row.files) {
            if (content[0] == '@') {
                // The target holds exactly the text searched for, so the empty result of this row
                // can come only from the entry being a link.
                WriteFile(dir.file("target"), content.substr(1));
                ASSERT_EQ(0, ::symlink(dir.file("target").c_str(), dir.file(name).c_str()));
            } else {
                WriteFile(dir.file(name), content);
            }
        }
        const UniqueFd folder = OpenDir(dir.path());
        EXPECT_EQ(durable::FindHolding(folder.get(), durable::Numbered("a.xml"), "text"), row.expected);
    }
}
