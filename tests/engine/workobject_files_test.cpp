// The file work of a work object on real folders: free names, writes that
// either land whole or leave nothing, copies that are the user's alone, a
// source deleted only when it is still the file that was read, only regular
// files read, and the 127-byte texts of the events.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/StepWorkObject.h"
#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/TestSupport.h"

using namespace dorvel::kolvan;
using dorvel::common::Path;
using kvtest::FileExists;
using kvtest::FileSizeLimit;
using kvtest::ReadFile;
using kvtest::TempDir;
using kvtest::WriteFile;

namespace {

// A step without core: its work objects write files but report nothing.
class FileStep : public AbstractStep {
public:
    FileStep() : AbstractStep(nullptr, moPReader, "Test", "ok", "not ok") {}
    void Handle(std::shared_ptr<StepWorkObject>) override {}
};

std::shared_ptr<StepWorkObject> Work(const std::string& src, const std::string& dst) {
    return std::make_shared<StepWorkObject>(nullptr, std::make_shared<FileStep>(), Path(src),
                                            Path(dst));
}

std::vector<std::string> Names(const std::string& folder) {
    std::string out;
    kvtest::RunCommand("ls -A " + kvtest::ShellQuote(folder), &out);
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        names.push_back(out.substr(start, end - start));
    return names;
}

}  // namespace

TEST(FormatMessage127, CutsAt127BytesOnACharacterBoundary) {
    const std::string a123(123, 'a'), a125(125, 'a'), a126(126, 'a');
    const struct {
        std::string text;
        std::string expected;
    } rows[] = {
        {"short", "short"},
        {std::string(140, 'x'), std::string(127, 'x')},
        {std::string(127, 'x'), std::string(127, 'x')},
        // "\u00fc" (2 bytes) would take bytes 127 and 128: it goes whole.
        {a126 + "\xC3\xBC", a126},
        {a125 + "\xC3\xBC", a125 + "\xC3\xBC"},
        // "\u20ac" (3 bytes) from byte 126 on.
        {a125 + "\xE2\x82\xAC", a125},
        // a 4-byte character from byte 125 on; one from byte 124 on just fits.
        {a123 + "a\xF0\x9F\x98\x80", a123 + "a"},
        {a123 + "\xF0\x9F\x98\x80", a123 + "\xF0\x9F\x98\x80"},
        {a123 + "\xF0\x9F\x98\x80" + "b", a123 + "\xF0\x9F\x98\x80"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.expected, FormatMessage127("%s", row.text.c_str()));
    EXPECT_EQ(std::string(118, 'L') + " gestarte",
              FormatMessage127("%s gestartet", std::string(118, 'L').c_str()));
    EXPECT_EQ("Einlesen abgeschlossen: 3 kopiert, 1 fehlerhafte Rechnungsdateien",
              FormatMessage127("%s abgeschlossen: %d kopiert, %d fehlerhafte Rechnungsdateien",
                               "Einlesen", 3, 1));
}

TEST(WorkObjectFiles, TheFirstFreeName) {
    const struct {
        std::vector<std::string> taken;  // a trailing "/" makes a folder, "@" a dangling link
        std::string name;
        std::string expected;
    } rows[] = {
        {{}, "a.xml", "a.xml"},
        {{"a.xml", "a.1.xml"}, "a.xml", "a.2.xml"},
        {{"a.xml", "a.2.xml"}, "a.xml", "a.1.xml"},
        {{"a.b.xml"}, "a.b.xml", "a.b.1.xml"},
        {{"x"}, "x", "x.1."},
        {{"a.xml/"}, "a.xml", "a.1.xml"},
        {{"@a.xml"}, "a.xml", "a.1.xml"},
        {{"a.1.xml"}, "a.1.xml", "a.1.1.xml"},
        // A candidate that cannot be examined ends the search (here its folder
        // is a file); the write then fails on it.
        {{"d"}, "d/a.xml", "d/a.xml"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        for (const std::string& t : row.taken) {
            if (t.back() == '/')
                ::mkdir(dir.file(t.substr(0, t.size() - 1)).c_str(), 0755);
            else if (t.front() == '@')
                ASSERT_EQ(0, ::symlink(dir.file("nowhere").c_str(), dir.file(t.substr(1)).c_str()));
            else
                WriteFile(dir.file(t), "old");
        }
        auto work = Work(dir.file("src.xml"), dir.file(row.name));
        Path path(dir.file(row.name));
        const Path result = work->MakeUniqueFilename(path);
        EXPECT_EQ(dir.file(row.expected), path.ToString()) << row.name;
        EXPECT_EQ(path.ToString(), result.ToString());
    }
}

TEST(WorkObjectFiles, WritesTheBytesUnderAFreeNameInNewFolders) {
    TempDir dir;
    const std::string text = std::string("<a>\r\n\xC3\xBC\xFF", 9) + std::string(1, '\0') + "</a>";
    WriteFile(dir.file("a.xml"), "");
    ASSERT_EQ(0, ::symlink(dir.file("elsewhere.xml").c_str(), dir.file("a.1.xml").c_str()));
    auto work = Work(dir.file("src.xml"), dir.file("a.xml"));

    Path path(dir.file("a.xml"));
    ASSERT_TRUE(work->WriteFile(path, text));
    EXPECT_EQ(dir.file("a.2.xml"), path.ToString());
    EXPECT_EQ(text, ReadFile(dir.file("a.2.xml")));
    // The dangling link was not written through.
    EXPECT_FALSE(FileExists(dir.file("elsewhere.xml")));

    Path deep(dir.file("new/deeper/b.xml"));
    ASSERT_TRUE(work->WriteFile(deep, "b"));
    EXPECT_EQ("b", ReadFile(dir.file("new/deeper/b.xml")));
}

// A copy in the engine's folders is the user's alone, whatever its source's
// mode and the umask (an invoice in a folder that others can enter is read by
// nobody else); without a source to go by as well.
TEST(WorkObjectFiles, ACopyIsTheUsersAlone) {
    const struct {
        mode_t umask;
        mode_t source;  // 0: no source file
    } rows[] = {{022, 0600}, {022, 0644}, {022, 0666}, {0, 0666}, {0, 0777}, {077, 0400}, {022, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << row.umask << ", source mode 0" << row.source);
        const kvtest::ScopedUmask mask(row.umask);
        TempDir dir;
        if (row.source) {
            WriteFile(dir.file("src.xml"), "<a/>");
            ASSERT_EQ(0, ::chmod(dir.file("src.xml").c_str(), row.source));
        }
        auto work = Work(dir.file("src.xml"), dir.file("out/src.xml"));
        Path path(dir.file("out/src.xml"));
        ASSERT_TRUE(work->WriteFile(path, "<a/>"));
        struct stat st {};
        ASSERT_EQ(0, ::stat(path.ToString().c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777) << "copy mode 0" << std::oct << (st.st_mode & 07777);
    }
}

TEST(WorkObjectFiles, AWriteThatFailsLeavesNothingAndKeepsItsError) {
    TempDir dir;
    WriteFile(dir.file("src.xml"), "source");
    auto work = Work(dir.file("src.xml"), dir.file("out/src.xml"));
    Path path(dir.file("out/src.xml"));
    {
        FileSizeLimit limit(4096);
        EXPECT_FALSE(work->WriteFile(path, std::string(100000, 'x')));
    }
    EXPECT_EQ(std::vector<std::string>{}, Names(dir.file("out")));
    EXPECT_EQ("source", ReadFile(dir.file("src.xml")));

    // MoveTo after such a failure keeps the source; a step without logger
    // counts nothing.
    auto step = std::make_shared<FileStep>();
    auto mover = std::make_shared<StepWorkObject>(nullptr, step, Path(dir.file("src.xml")),
                                                  Path(dir.file("out/src.xml")));
    mover->set_doc_as_str("<a>" + std::string(100000, 'y') + "</a>");
    {
        FileSizeLimit limit(4096);
        mover->MoveTo();
    }
    EXPECT_EQ("source", ReadFile(dir.file("src.xml")));
    EXPECT_EQ(std::vector<std::string>{}, Names(dir.file("out")));
    EXPECT_EQ(0, step->get_ok_counter());

    // And once it can be written, the source goes.
    mover->MoveTo();
    EXPECT_FALSE(FileExists(dir.file("src.xml")));
    EXPECT_EQ("<a>" + std::string(100000, 'y') + "</a>", ReadFile(dir.file("out/src.xml")));
    EXPECT_EQ(1, step->get_ok_counter());
}

// The practice software may write a new version of an invoice under the same
// name between our read and our delete: only the file that was read goes, a
// new one waits for the next run (WARN record). The seam is the moment between
// ReadIn and MoveTo, where a step's Handle runs.
TEST(WorkObjectFiles, TheSourceGoesOnlyWhenItIsStillTheFileThatWasRead) {
    const struct {
        const char* what;
        std::function<void(const std::string& src)> meanwhile;
        bool deleted;
    } rows[] = {
        {"untouched", [](const std::string&) {}, true},
        {"replaced by a rename (same bytes, another file)",
         [](const std::string& src) {
             WriteFile(src + ".new", "<invoice v='1'/>");
             ASSERT_EQ(0, ::rename((src + ".new").c_str(), src.c_str()));
         },
         false},
        {"written anew in place, longer", [](const std::string& src) { WriteFile(src, "<invoice v='2' more/>"); },
         false},
        {"written anew in place, as long, another time",
         [](const std::string& src) {
             WriteFile(src, "<invoice v='2'/>");
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ASSERT_EQ(0, ::utimensat(AT_FDCWD, src.c_str(), times, 0));
         },
         false},
        {"only its time changed",
         [](const std::string& src) {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
             ASSERT_EQ(0, ::utimensat(AT_FDCWD, src.c_str(), times, 0));
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const std::string src = dir.file("in/a.xml");
        ASSERT_EQ(0, ::mkdir(dir.file("in").c_str(), 0700));
        WriteFile(src, "<invoice v='1'/>");
        const std::string after_read = ReadFile(src);
        auto step = std::make_shared<FileStep>();
        auto work = std::make_shared<StepWorkObject>(nullptr, step, Path(src), Path(dir.file("out/a.xml")));
        EXPECT_FALSE(work->ReadIn());  // no configuration: no rule, but read
        row.meanwhile(src);
        const std::string now = ReadFile(src);
        kvtest::LogCapture log;
        work->MoveTo();
        EXPECT_EQ(ReadFile(dir.file("out/a.xml")), after_read);  // what was read was moved
        EXPECT_EQ(step->get_ok_counter(), 1);
        EXPECT_EQ(FileExists(src), !row.deleted);
        if (!row.deleted) {
            EXPECT_EQ(ReadFile(src), now);  // the new version waits for the next run
            EXPECT_TRUE(log.Contains("WARN  - 0 step_work_object.cpp(")) << log.Text();
            EXPECT_TRUE(log.Contains("[StepWorkObject][" + src + "][changed since it was read: not deleted, left "
                                     "for the next run]"))
                << log.Text();
        }
    }
}

// Only regular files are read: a named pipe would wait for a writer for ever.
// In the work folder's own folders a link is not followed either.
TEST(WorkObjectFiles, OnlyARegularFileIsRead) {
    TempDir dir;
    WriteFile(dir.file("real.xml"), "<a/>");
    ASSERT_EQ(0, ::mkfifo(dir.file("pipe.xml").c_str(), 0600));
    ASSERT_EQ(0, ::mkdir(dir.file("folder.xml").c_str(), 0700));
    ASSERT_EQ(0, ::symlink("/dev/null", dir.file("null.xml").c_str()));
    for (const char* name : {"pipe.xml", "folder.xml", "null.xml"}) {
        SCOPED_TRACE(name);
        auto work = Work(dir.file(name), dir.file("out/x.xml"));
        EXPECT_THROW(work->ReadIn(), dorvel::common::FileException);
        EXPECT_TRUE(work->NotARegularFile());
    }
    auto work = Work(dir.file("real.xml"), dir.file("out/x.xml"));
    EXPECT_FALSE(work->ReadIn());
    EXPECT_FALSE(work->NotARegularFile());
    EXPECT_EQ(work->get_doc_as_str(), "<a/>");
}
