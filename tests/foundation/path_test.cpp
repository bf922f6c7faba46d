/*
 * Checks how a Path is split from text and printed back, how its folder list and file name are
 * edited in place, and which special folders it reports. Parsing runs tables of texts through one
 * shared set of expectations, whereas the editing tests step a single object through a sequence,
 * so each expectation there depends on the calls before it. Since "~" and the special folders
 * depend on environment variables, those are set through ScopedEnv objects that must be alive
 * while the Path call runs. The last group works in a temporary home on the real file system and
 * also calls FSFindFolder and FSRefMakePath directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "platform/CoreServices.h"
#include "tests/support/TestSupport.h"

using dorvel::common::Path;
using dorvel::common::RuntimeException;
using Dirs = std::vector<std::string>;

namespace {

// One row of the parsing table: text and isDir go in, the remaining fields are what the parsed
// path must report.
struct ParseCase {
    const char* text;
    // When true, the last component counts as a folder even without a trailing slash, so "x"
    // prints as "x/".
    bool isDir;
    const char* printed;
    // Held without its colon and not repeated in dirs: "/Volume:/x/y" has device "Volume" and the
    // single folder "x".
    const char* device;
    bool absolute;
    Dirs dirs;
    const char* name;
};

// Shared by constructed and assigned paths, so both ways in must agree on all parts. The trace
// adds the input to a failure, which would otherwise name just this helper's line.
void ExpectParsed(const ParseCase& c, const Path& p) {
    SCOPED_TRACE(std::string("text '") + c.text + "' isDir " + (c.isDir ? "1" : "0"));
    EXPECT_EQ(p.ToString(), c.printed);
    EXPECT_EQ(p.BuildUnix(), c.printed);
    EXPECT_EQ(p.get_device(), c.device);
    EXPECT_EQ(p.is_absolute(), c.absolute);
    EXPECT_EQ(p.get_directories(), c.dirs);
    EXPECT_EQ(p.GetFileName(), c.name);
    // The depth counts folders but not the file name or device: "/a/b/c" has depth 2.
    EXPECT_EQ(p.Depth(), c.dirs.size());
}

}  // namespace

TEST(Path, ParsesUnixTexts) {
    // Has to stand before the loop, because "~" is replaced while a Path is being built from its
    // text.
    kvtest::ScopedEnv home("HOME", "/Users/u");
    // ".." cancels the folder before it, stays when a relative path has nothing left to cancel,
    // and is dropped at the root. As a last component with isDir false it is an ordinary name, so
    // "a/.." keeps "a"; with isDir true it folds to nothing. A device is recognised just in the
    // first component and makes the path absolute, and "~" expands just when it is the whole first
    // component.
    const std::vector<ParseCase> cases = {
        {"", false, "", "", false, {}, ""},
        {"/", false, "/", "", true, {}, ""},
        {"/a/b/c", false, "/a/b/c", "", true, {"a", "b"}, "c"},
        {"a/b/", false, "a/b/", "", false, {"a", "b"}, ""},
        {"a//b", false, "a/b", "", false, {"a"}, "b"},
        {"./a/./b", false, "a/b", "", false, {"a"}, "b"},
        {"/Volume:/x/y", false, "/Volume:/x/y", "Volume", true, {"x"}, "y"},
        {"Volume:/x", false, "/Volume:/x", "Volume", true, {}, "x"},
        {"a/b:/c", false, "a/b:/c", "", false, {"a", "b:"}, "c"},
        {"a/../b", false, "b", "", false, {}, "b"},
        {"../x", false, "../x", "", false, {".."}, "x"},
        {"../../a/", false, "../../a/", "", false, {"..", "..", "a"}, ""},
        {"/../x", false, "/x", "", true, {}, "x"},
        {"a/..", false, "a/..", "", false, {"a"}, ".."},
        {"a/..", true, "", "", false, {}, ""},
        {"x", true, "x/", "", false, {"x"}, ""},
        {"/a/b", true, "/a/b/", "", true, {"a", "b"}, ""},
        {"~", false, "/Users/u/", "", true, {"Users", "u"}, ""},
        {"~/x", false, "/Users/u/x", "", true, {"Users", "u"}, "x"},
        {"~u/x", false, "~u/x", "", false, {"~u"}, "x"},
        {"a~/x", false, "a~/x", "", false, {"a~"}, "x"},
    };
    for (const auto& c : cases) {
        ExpectParsed(c, Path(c.text, c.isDir));
        ExpectParsed(c, Path(std::string(c.text), c.isDir));
        // Starts from a path that already has folders, a name and the absolute flag, so anything
        // Assign fails to reset shows up in the comparison.
        Path assigned("/old/path/name");
        assigned.Assign(c.text, c.isDir);
        ExpectParsed(c, assigned);
    }
}

TEST(Path, ExpandsHomeFromTheEnvironment) {
    struct HomeCase {
        const char* home;  // nullptr: HOME not set
        const char* text;
        const char* printed;
    };
    // A trailing slash in HOME is not doubled. Unset and empty HOME both leave the bare root, so
    // "~/x" becomes "/x". The expansion is absolute even if HOME is not, hence the leading slash
    // in the last row.
    const std::vector<HomeCase> cases = {
        {"/Users/u/", "~/x", "/Users/u/x"},
        {"/Users/u", "~", "/Users/u/"},
        {nullptr, "~/x", "/x"},
        {"", "~", "/"},
        // A HOME that itself starts with '~' is taken literally, not expanded again.
        {"~/loop", "~/x", "/~/loop/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " " + c.text);
        // Held by pointer so that it outlives the choice between the two forms and lasts to the
        // end of the loop body, past the Path below.
        std::unique_ptr<kvtest::ScopedEnv> env(
            c.home ? new kvtest::ScopedEnv("HOME", c.home) : new kvtest::ScopedEnv("HOME", nullptr));
        EXPECT_EQ(Path(c.text).ToString(), c.printed);
    }
}

TEST(Path, FolderListOperations) {
    Path rel("a/b/", false);
    // The empty text and "." add no folder, so just "c/d" changes the list.
    rel.PushDirectory("");
    rel.PushDirectory(".");
    rel.PushDirectory("c/d");  // taken as one name
    EXPECT_EQ(rel.ToString(), "a/b/c/d/");
    // The first three ".." remove "c/d", "b" and "a"; the fourth finds nothing and is kept. Were
    // "c/d" stored as two folders, four steps would end at the empty path instead.
    rel.PushDirectory("..");
    rel.PushDirectory("..");
    rel.PushDirectory("..");
    rel.PushDirectory("..");
    EXPECT_EQ(rel.ToString(), "../");
    // A kept ".." is not a folder that another ".." can cancel, so they add up.
    rel.PushDirectory("..");
    EXPECT_EQ(rel.ToString(), "../../");

    // An absolute path cannot climb above its root: the first ".." removes "a", the second has no
    // effect.
    Path abs("/a/", false);
    abs.PushDirectory("..");
    abs.PushDirectory("..");
    EXPECT_EQ(abs.ToString(), "/");

    // The folders go from base to base, x, y; then "../z" removes y and adds z; then w follows.
    // The name f.txt stays last throughout.
    Path p("/base/f.txt");
    p.PushDirectories("x/y");  // last component counts as a folder; the name stays
    p.PushDirectories(std::string("../z"));
    p.PushDirectories(Path("w/name.ext"));  // the other path's name is not used
    EXPECT_EQ(p.ToString(), "/base/x/z/w/f.txt");

    // Popping from an empty folder list is allowed and changes nothing.
    Path empty;
    empty.PopDirectory();
    empty.PopFrontDirectory();
    EXPECT_EQ(empty.ToString(), "");
    // The front pop removes "a" and the other pop removes "c", the last folder. Neither touches
    // the name "f" or the leading slash.
    Path q("/a/b/c/f");
    q.PopFrontDirectory();
    EXPECT_EQ(q.ToString(), "/b/c/f");
    q.PopDirectory();
    EXPECT_EQ(q.ToString(), "/b/f");
}

// Runs the three overloads through the same checks: a C string, a std::string and a Path.
TEST(Path, PushingAnAbsolutePathThrows) {
    for (const auto& push : std::vector<std::function<void(Path&)>>{
             [](Path& p) { p.PushDirectories("/abs"); },
             [](Path& p) { p.PushDirectories(std::string("/abs")); },
             [](Path& p) { p.PushDirectories(Path("/abs", true)); },
         }) {
        Path p("base/");
        try {
            push(p);
            ADD_FAILURE() << "no exception";
        } catch (const RuntimeException& e) {
            // The message ends in a slash although two of the callers pass "/abs", because the
            // pushed text is parsed as a folder first.
            EXPECT_EQ(e.Message(), "Path::PushDirectories: can't push absolute path: /abs/");
            EXPECT_EQ(e.Code(), 0);
        }
        // The refusal must come before any folder is added, leaving the target as it was.
        EXPECT_EQ(p.ToString(), "base/");
    }
    Path p("base/");
    // A device alone makes a path absolute, so this is refused without a leading slash.
    EXPECT_THROW(p.PushDirectories("Vol:/x"), RuntimeException);
}

TEST(Path, MakeParentFileAndDirectory) {
    Path p("a/b/f");
    // MakeParent changes the path itself, so each entry starts from the one before. The first step
    // drops just the name; later steps drop a folder, and once none is left they add "..".
    const std::vector<std::string> parents = {"a/b/", "a/", "", "../", "../../"};
    for (const auto& expected : parents) EXPECT_EQ(p.MakeParent().ToString(), expected);
    Path root("/");
    EXPECT_EQ(root.MakeParent().ToString(), "/");
    Path absFile("/f");
    EXPECT_EQ(absFile.MakeParent().ToString(), "/");

    Path folder("a/b/");
    // Turns the last folder into the file name, which a second call must not repeat.
    EXPECT_EQ(folder.MakeFile().ToString(), "a/b");
    EXPECT_EQ(folder.MakeFile().ToString(), "a/b");  // a name is set: nothing
    EXPECT_EQ(folder.MakeDirectory().ToString(), "a/b/");
    Path none;
    EXPECT_EQ(none.MakeFile().ToString(), "");
    Path dots("a/..");
    EXPECT_EQ(dots.MakeDirectory().ToString(), "");  // ".." folds on the way in
}

TEST(Path, FileNameParts) {
    struct NameCase {
        const char* name;
        const char* extension;
        const char* base;
    };
    // The split is at the last dot, and a leading dot counts too: ".profile" is all extension with
    // an empty base name.
    for (const auto& c : std::vector<NameCase>{{"x.tar.gz", "gz", "x.tar"},
                                               {".profile", "profile", ""},
                                               {"README", "", "README"},
                                               {"dot.", "", "dot"},
                                               {"", "", ""}}) {
        Path p("/d/");
        p.SetFileName(c.name);
        EXPECT_EQ(p.GetExtension(), c.extension) << c.name;
        EXPECT_EQ(p.GetBaseName(), c.base) << c.name;
    }

    struct EditCase {
        const char* name;
        bool setExtension;  // else SetBaseName
        const char* arg;
        const char* result;
    };
    // An empty extension removes the dot as well. SetBaseName puts a dot back just when there is
    // an extension, so "dot." becomes "b" and not "b.".
    for (const auto& c : std::vector<EditCase>{{"a.xml", true, "", "a"},
                                               {"a", true, "log", "a.log"},
                                               {"a.b.xml", true, "txt", "a.b.txt"},
                                               {"a.xml", false, "b", "b.xml"},
                                               {"a", false, "b", "b"},
                                               {"dot.", false, "b", "b"}}) {
        Path p("/d/");
        p.SetFileName(c.name);
        if (c.setExtension)
            p.SetExtension(c.arg);
        else
            p.SetBaseName(c.arg);
        EXPECT_EQ(p.GetFileName(), c.result) << c.name << " " << c.arg;
        EXPECT_EQ(p.ToString(), std::string("/d/") + c.result);
    }
}

TEST(Path, CopyAssignAndClear) {
    Path a("/Vol:/x/y/f.txt");
    Path b(a);
    Path c;
    c = a;
    Path d("other");
    d.Assign(a);
    // Assigning a path to itself must not clear the source before it is read.
    d.Assign(d);
    for (const Path* p : {&b, &c, &d}) {
        EXPECT_EQ(p->ToString(), "/Vol:/x/y/f.txt");
        EXPECT_EQ(p->get_device(), "Vol");
    }
    // The copy has its own folder list, so changing b leaves a alone.
    b.PushDirectory("z");
    EXPECT_EQ(a.ToString(), "/Vol:/x/y/f.txt");
    // Clear also resets the absolute flag and the device; a leftover flag would print as "/".
    a.Clear();
    EXPECT_EQ(a.ToString(), "");
    EXPECT_FALSE(a.is_absolute());
    EXPECT_EQ(a.get_device(), "");
}

// Special folders, in a temporary home.
class SpecialFolders : public ::testing::Test {
protected:
    // The order of these members matters: home_ is built from tmp_ and homeEnv_ from home_, and
    // C++ initialises members in declaration order.
    kvtest::TempDir tmp_;
    std::string home_ = tmp_.file("home");
    kvtest::ScopedEnv homeEnv_{"HOME", home_};
    // The three XDG variables are unset so that the settings of whoever runs the tests cannot
    // change the expected folders.
    kvtest::ScopedEnv data_{"XDG_DATA_HOME", nullptr};
    kvtest::ScopedEnv docs_{"XDG_DOCUMENTS_DIR", nullptr};
    kvtest::ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};

    // HOME already names this folder, but it does not exist until here. Tests that expect default
    // folders below it rely on this step.
    void SetUp() override { ASSERT_EQ(mkdir(home_.c_str(), 0700), 0); }

    // False for a missing path as well as for something that is not a folder.
    static bool IsFolder(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

TEST_F(SpecialFolders, ApplicationDataFollowsXdgAndIsCreated) {
    const std::string def = home_ + "/.local/share";
    // Shows the folder is absent beforehand, so its later presence proves that UserAppData made
    // it.
    EXPECT_FALSE(IsFolder(def));
    EXPECT_EQ(Path::UserAppData(), def);
    EXPECT_TRUE(IsFolder(def));
    struct stat st;
    ASSERT_EQ(stat(def.c_str(), &st), 0);
    // The mask leaves the permission bits without the file type: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    {
        kvtest::ScopedEnv rel("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
        EXPECT_EQ(Path::UserAppData(), def);
    }
    // Neither "data" nor "deeper" has been made, so missing parents must be created too. The slash
    // added to the variable does not appear in the result.
    const std::string data = tmp_.file("data/deeper");
    kvtest::ScopedEnv env("XDG_DATA_HOME", data + "/");
    EXPECT_EQ(Path::UserAppData(), data);
    EXPECT_TRUE(IsFolder(data));
}

TEST_F(SpecialFolders, DocumentsFromVariableUserDirsOrDefault) {
    EXPECT_EQ(Path::Documents(), home_ + "/Documents");
    EXPECT_TRUE(IsFolder(home_ + "/Documents"));

    const std::string config = tmp_.file("config");
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    kvtest::ScopedEnv configEnv("XDG_CONFIG_HOME", config);
    struct UserDirsCase {
        std::string content;
        std::string expected;
    };
    // "$HOME" is expanded, leading blanks are skipped and escaped quotes are unescaped. A relative
    // value, or a longer variable name such as "$HOMEX", falls back to the default folder.
    const std::vector<UserDirsCase> cases = {
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papiere\"\n",
         home_ + "/Papiere"},
        {"XDG_DOCUMENTS_DIR=\"" + tmp_.file("abs docs") + "\"\n", tmp_.file("abs docs")},
        {"  XDG_DOCUMENTS_DIR=\"$HOME/with \\\"quote\\\"\"\n", home_ + "/with \"quote\""},
        {"XDG_DOCUMENTS_DIR=\"relative\"\n", home_ + "/Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOMEX/y\"\n", home_ + "/Documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // The content changes between rows while the file's path stays the same, so Documents has
        // to read it again on each call.
        kvtest::WriteFile(config + "/user-dirs.dirs", c.content);
        EXPECT_EQ(Path::Documents(), c.expected);
        EXPECT_TRUE(IsFolder(c.expected));
    }

    const std::string docs = tmp_.file("xdgdocs");
    kvtest::ScopedEnv env("XDG_DOCUMENTS_DIR", docs);  // the variable wins over the file
    EXPECT_EQ(Path::Documents(), docs);
}

TEST_F(SpecialFolders, FailuresGiveTheEmptyText) {
    // Something else than a folder stands where the folder should be.
    kvtest::WriteFile(home_ + "/.local", "not a folder");
    // With a plain file at ".local", the "share" folder below it cannot be created.
    EXPECT_EQ(Path::UserAppData(), "");
    kvtest::WriteFile(home_ + "/Documents", "not a folder");
    EXPECT_EQ(Path::Documents(), "");

    // A path that does not fit the 1024-byte buffer.
    std::string longPath = tmp_.path();
    while (longPath.size() <= 1100) longPath += "/" + std::string(200, 'l');
    // Each round above adds 201 characters, a slash and a name below the usual 255-byte limit for
    // one component, so just the total length is put to the test.
    kvtest::ScopedEnv env("XDG_DATA_HOME", longPath);
    EXPECT_EQ(Path::UserAppData(), "");
    // The same folder is found and its path fits a 4096-byte buffer, which shows that the empty
    // text above comes from the path's length and not from a failed creation.
    FSRef ref;
    ASSERT_EQ(FSFindFolder(kUserDomain, kApplicationSupportFolderType, kCreateFolder, &ref), noErr);
    std::vector<UInt8> big(4096);
    ASSERT_EQ(FSRefMakePath(&ref, big.data(), big.size()), noErr);
    EXPECT_EQ(reinterpret_cast<const char*>(big.data()), longPath);
    UInt8 small[1024];
    EXPECT_EQ(FSRefMakePath(&ref, small, sizeof(small)), kFSPathTooLongErr);
}

TEST_F(SpecialFolders, FindFolderArguments) {
    FSRef ref;
    // Must run before the creating calls below, while the folder is still absent; asking without
    // creation must not leave one behind.
    EXPECT_EQ(FSFindFolder(kUserDomain, kDocumentsFolderType, kDontCreateFolder, &ref), fnfErr);
    EXPECT_FALSE(IsFolder(home_ + "/Documents"));
    // An unknown folder type, an unknown domain and a null result pointer each give paramErr, even
    // with creation requested.
    EXPECT_EQ(FSFindFolder(kUserDomain, 0x78787878, kCreateFolder, &ref), paramErr);
    EXPECT_EQ(FSFindFolder(0, kDocumentsFolderType, kCreateFolder, &ref), paramErr);
    EXPECT_EQ(FSFindFolder(kUserDomain, kDocumentsFolderType, kCreateFolder, nullptr), paramErr);
    ASSERT_EQ(FSFindFolder(kUserDomain, kDocumentsFolderType, kCreateFolder, &ref), noErr);
    // The same call that gave fnfErr at the start now succeeds, because the line before created
    // the folder.
    EXPECT_EQ(FSFindFolder(kUserDomain, kDocumentsFolderType, kDontCreateFolder, &ref), noErr);
    UInt8 path[1024];
    ASSERT_EQ(FSRefMakePath(&ref, path, sizeof(path)), noErr);
    EXPECT_EQ(reinterpret_cast<const char*>(path), home_ + "/Documents");
}

TEST_F(SpecialFolders, TempHomeCurrentAndExecutable) {
    {
        kvtest::ScopedEnv tmp("TMPDIR", "/var/tmp/x");
        EXPECT_EQ(Path::Temp(), "/var/tmp/x");
    }
    {
        kvtest::ScopedEnv tmp("TMPDIR", nullptr);
        EXPECT_EQ(Path::Temp(), "/tmp");
    }
    {
        // Home returns the variable as it stands, trailing slash included, and gives the empty
        // text when it is unset.
        kvtest::ScopedEnv home("HOME", "/some/home/");
        EXPECT_EQ(Path::Home(), "/some/home/");
    }
    {
        kvtest::ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(Path::Home(), "");
    }
    EXPECT_EQ(Path::Current(), std::filesystem::current_path().string());

    const std::string exe = Path::ExePath();
    // canonical resolves a relative program name against the current folder, so the comparison
    // needs the test to be started by a path that is valid from there.
    EXPECT_EQ(exe, std::filesystem::canonical(program_invocation_name).string());
    char tiny[4];
    // Four bytes cannot hold the program's path; the result is 0 and not a shortened path.
    EXPECT_EQ(proc_pidpath(getpid(), tiny, sizeof(tiny)), 0);
}
