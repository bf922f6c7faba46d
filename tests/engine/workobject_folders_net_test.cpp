// The work folders as whole runs against the stand-ins meet them: a link
// planted where a folder of the layout belongs, entries that are no plain
// files, and the modes of every file a run leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/SendSupport.h"

using namespace dorvel::kolvan;
using namespace kvtest::send;
using kvtest::Event;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

// An answer that the write step's rules recognise (their namespace).
const std::string kAnswer = "<answer xmlns='urn:kolvan:invoice:4.0' of='folders'/>";

class Folders : public kvtest::SendTest {
protected:
    // The automatic run (read, validation, transformation, send with the
    // answers), then the write step.
    void WholeRun() {
        core()->RunAutoStep();
        core()->RunWriteStep();
    }
    // The folder's text as the core names it now, without its final '/'.
    static std::string Text(const dorvel::common::Path& folder) {
        std::string text = folder.ToString();
        if (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    }
    // Every entry below the folder (links not followed): path -> lstat mode.
    static std::map<std::string, mode_t> Tree(const std::string& folder) {
        std::map<std::string, mode_t> tree;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0) tree[it->path().string()] = st.st_mode;
        }
        return tree;
    }
    // The regular files below the folders whose text holds the piece.
    static int Holding(const std::vector<std::string>& folders, const std::string& piece) {
        int found = 0;
        for (const std::string& folder : folders)
            for (const auto& [path, mode] : Tree(folder))
                if (S_ISREG(mode) && ReadFile(path).find(piece) != std::string::npos) ++found;
        return found;
    }
    // Whether the Trust Center holds the answer as confirmed.
    bool Confirmed(const std::string& id) const {
        const kvtest::Json state = engine().tc().State();
        const std::vector<kvtest::Json>& ids = state["confirmed"].items();
        return std::any_of(ids.begin(), ids.end(), [&id](const kvtest::Json& j) { return j.str() == id; });
    }
};

}  // namespace

// A link planted where a folder of the layout belongs (pointing to a folder
// outside) is refused: nothing is written outside, the run says why (the
// system error with the folder behind the link), and nothing is lost: every
// invoice is still in one of the user's or the work folder's own folders, and
// an answer not stored stays unconfirmed at the Trust Center.
TEST_F(Folders, ALinkPlantedAtAFolderOfTheLayoutIsRefused) {
    const std::string day = core()->get_session();
    ASSERT_FALSE(day.empty());
    const char* const rows[] = {"input",
                                "valid",
                                "output",
                                "err",
                                "err/" /* the day */,
                                "archive",
                                "archive/",
                                "responses",
                                "responses-archive",
                                "responses-archive/",
                                "logs"};
    for (const std::string row : rows) {
        const std::string planted = row.back() == '/' ? row + day : row;
        SCOPED_TRACE(planted);
        SetUp();
        const std::string outside = Dir() + "/outside";
        std::filesystem::create_directories(outside);
        const std::string link = Work(planted);
        std::filesystem::remove_all(link);
        std::filesystem::create_directories(std::filesystem::path(link).parent_path());
        ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));

        const std::string ok = Id("link"), refused = Id("link-refused");
        WriteFile(Invoices() + "/a.xml", Invoice(ok));
        WriteFile(Invoices() + "/c.xml", Invoice(refused, "valid-v4-storno.xml"));
        const std::string answer = Id("link-answer");
        engine().tc().Control(R"({"write_replies": [[")" + refused + R"(", [[3, 2, 4, 7, "", "abgelehnt"]]]],
                                  "answers": {"Z100": [{"id": ")" + answer + R"(", "document": ")" + kAnswer +
                              R"("}]}})");
        config()->set_zsr_down_filter("Z100");
        kvtest::LogCapture diag;
        WholeRun();

        EXPECT_TRUE(Tree(outside).empty()) << ::testing::PrintToString(Tree(outside));
        bool said = false;
        for (const Event& e : sink_->Of(mcSystem, ELOOP))
            said = said || (e.level == mlError && e.subject.rfind(link, 0) == 0 && e.text == std::strerror(ELOOP));
        EXPECT_TRUE(said) << ::testing::PrintToString(sink_->Events());
        EXPECT_TRUE(diag.Contains("][a symbolic link where a folder of the work folder belongs: refused]"))
            << diag.Text();
        for (const std::string& id : {ok, refused})
            EXPECT_GE(Holding({Invoices(), Work()}, "request_id=\"" + id + "\""), 1) << id;
        if (!Confirmed(answer)) {
            EXPECT_EQ(Names(Work("responses")), Files{});
        } else {
            EXPECT_EQ(Holding({Work(), Answers()}, kAnswer), planted.rfind("responses-archive", 0) == 0 ? 1 : 2);
        }
        TearDown();
    }
}

// Entries that are no plain files are left where they are with a WARN record:
// a named pipe (whose read would wait for a writer for ever), a folder and a
// link to /dev/null named like invoices. A link in the user's own invoice
// folder to a regular file is the user's choice and taken (the link goes, its
// file stays); in the work folder's own folders a link is not followed.
TEST_F(Folders, OnlyPlainFilesAreTaken) {
    const std::string ok = Id("plain"), linked = Id("plain-linked"), planted = Id("plain-planted");
    WriteFile(Invoices() + "/a.xml", Invoice(ok));
    ASSERT_EQ(0, ::mkfifo((Invoices() + "/pipe.xml").c_str(), 0600));
    std::filesystem::create_directories(Invoices() + "/folder.xml");
    ASSERT_EQ(0, ::symlink("/dev/null", (Invoices() + "/null.xml").c_str()));
    WriteFile(Dir() + "/kept-elsewhere.xml", Invoice(linked));
    ASSERT_EQ(0, ::symlink((Dir() + "/kept-elsewhere.xml").c_str(), (Invoices() + "/linked.xml").c_str()));
    std::filesystem::create_directories(Work("input"));
    ASSERT_EQ(0, ::mkfifo(Work("input/pipe.xml").c_str(), 0600));
    WriteFile(Dir() + "/planted.xml", Invoice(planted));
    ASSERT_EQ(0, ::symlink((Dir() + "/planted.xml").c_str(), Work("input/planted.xml").c_str()));

    kvtest::LogCapture diag;
    core()->RunReadStep();
    EXPECT_EQ(Names(Invoices()), (Files{"folder.xml", "null.xml", "pipe.xml"}));
    EXPECT_EQ(Names(Work("input")), (Files{"a.xml", "linked.xml", "pipe.xml", "planted.xml"}));
    EXPECT_EQ(ReadFile(Work("input/linked.xml")), Invoice(linked));
    EXPECT_EQ(ReadFile(Dir() + "/kept-elsewhere.xml"), Invoice(linked));
    EXPECT_EQ(sink_->Of(mcCount), (std::vector<Event>{Steps{moPReader, 18}.Count(2)}));
    for (const char* name : {"pipe.xml", "folder.xml", "null.xml"})
        EXPECT_TRUE(diag.Contains("[AbstractStep::Init][" + Invoices() + "/" + name +
                                  "][not a regular file: left where it is]"))
            << name << "\n"
            << diag.Text();

    sink_->Clear();
    diag.Clear();
    core()->RunValidateStep();
    EXPECT_EQ(Names(Work("input")), (Files{"pipe.xml", "planted.xml"}));
    EXPECT_EQ(Names(Work("valid")), (Files{"a.xml", "linked.xml"}));
    EXPECT_EQ(ReadFile(Dir() + "/planted.xml"), Invoice(planted));
    EXPECT_EQ(sink_->Of(mcCount), (std::vector<Event>{Steps{moPChecker, 19}.Count(2)}));
    for (const char* name : {"pipe.xml", "planted.xml"})
        EXPECT_TRUE(diag.Contains("[AbstractStep::Init][" + Work("input/") + name +
                                  "][not a regular file: left where it is]"))
            << name << "\n"
            << diag.Text();
}

// After a whole run with the umask 022, every file the engine made in its own
// folders (input ... logs, the application-data folder with the downloaded
// configuration) is the user's alone; the answer handed to the user's answer
// folder is readable as the umask allows, for the user's software. (The
// duplicate log and the diagnostic log are made private where they are
// written and left out here.)
TEST_F(Folders, EveryFileOfAWholeRunIsTheUsersAloneButTheDeliveredAnswer) {
    const kvtest::ScopedUmask mask(022);
    MakeDownloadDue();
    const std::string ok = Id("mode"), refused = Id("mode-refused");
    WriteFile(Invoices() + "/a.xml", Invoice(ok));
    WriteFile(Invoices() + "/c.xml", Invoice(refused, "valid-v4-storno.xml"));
    WriteFile(Invoices() + "/d.xml", Invoice(Id("mode-invalid"), "invalid-v4-missing-balance.xml"));
    ::chmod((Invoices() + "/a.xml").c_str(), 0644);
    const std::string answer = Id("mode-answer");
    engine().tc().Control(R"({"write_replies": [[")" + refused + R"(", [[3, 2, 4, 7, "", "abgelehnt"]]]],
                              "answers": {"Z100": [{"id": ")" + answer + R"(", "document": ")" + kAnswer + R"("}]}})");
    config()->set_zsr_down_filter("Z100");
    WholeRun();

    // The run did reach every folder.
    EXPECT_EQ(Names(Archive()), Files{"a.xml"});
    EXPECT_EQ(Names(ErrFolder()), (Files{"c.xml", "d.xml"}));
    EXPECT_EQ(Names(Text(config()->get_path_archive_response())), Files{answer + ".xml"});
    EXPECT_EQ(Names(Work("logs")).size(), 1u);
    EXPECT_EQ(Names(kvtest::StandinEngineTest::Answers()), Files{answer + ".xml"});
    for (const char* name : {"kolvan.xml", "kolvan.xsd"})
        EXPECT_TRUE(kvtest::FileExists(engine().AppData() + "/" + name)) << name;

    int files = 0;
    for (const std::string& folder : {Work(), engine().AppData()}) {
        for (const auto& [path, mode] : Tree(folder)) {
            const std::string name = std::filesystem::path(path).filename().string();
            if (!S_ISREG(mode) || name.rfind("kolvan.log", 0) == 0) continue;
            ++files;
            EXPECT_EQ(mode & 07777, 0600u) << path;
        }
    }
    EXPECT_GE(files, 7);
    for (const auto& [path, mode] : Tree(kvtest::StandinEngineTest::Answers())) EXPECT_EQ(mode & 07777, 0644u) << path;
}
