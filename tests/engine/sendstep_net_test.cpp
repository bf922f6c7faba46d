// The send step against the HIN and Trust Center stand-ins: what the Trust
// Center's answers make of each document, that an accepted invoice is never
// sent twice, and the Trust Center's replies of the wrong shape at every call.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/Kolvan.h"
#include "engine/StepSemaphore.h"
#include "foundation/Localize.h"
#include "model/Config.h"
#include "model/SimpleInvoice.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SendSupport.h"
#include "tests/support/StandinEngine.h"
#include "tests/support/WaitFor.h"
#include "transport/VelcrestClient.h"

using namespace dorvel::kolvan;
using kvtest::Event;
using kvtest::Json;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

using namespace kvtest::send;

class Send : public kvtest::SendTest {};

}  // namespace

TEST_F(Send, WhatTheAnswerMakesOfTheDocument) {
    const Event info{mlInfo, mcModule, moPSender, 0, "a.xml", "Rechnung angenommen"};
    const Event refusal{mlError, mcModule, moPSender, 7, "a.xml", "abgelehnt"};
    const struct {
        const char* name;
        std::string knobs;  // for the Trust Center stand-in
        bool archive;
        std::vector<Event> answer;  // the Trust Center's messages, as logged
        std::vector<Event> step;    // the step's own events for the file
        std::string where;          // "output", "archive", "err" or "" (deleted)
        int ok, err;
        bool recorded;  // in the duplicate log
    } rows[] = {
        {"accepted", R"({"write_reply": [[1, 2, 4, 0, "a.xml", "Rechnung angenommen"]]})", true, {info},
         {Sent("a.xml")}, "archive", 1, 0, true},
        {"accepted, archive off", R"({"write_reply": [[1, 2, 4, 0, "a.xml", "Rechnung angenommen"]]})", false,
         {info}, {Sent("a.xml")}, "", 1, 0, true},
        {"a warning only", R"({"write_reply": [[2, 2, 4, 5, "a.xml", "Warnung"]]})", true,
         {{mlWarning, mcModule, moPSender, 5, "a.xml", "Warnung"}}, {Sent("a.xml")}, "archive", 1, 0, true},
        {"an error of class mcSystem", R"({"write_reply": [[3, 0, 6, 9, "", "System"]]})", true,
         {{mlError, mcSystem, moVCChecker, 9, "", "System"}}, {Sent("a.xml")}, "archive", 1, 0, true},
        {"an mcModule error among infos",
         R"({"write_reply": [[1, 2, 4, 0, "a.xml", "Rechnung angenommen"], [3, 2, 4, 7, "a.xml", "abgelehnt"],
                             [1, 2, 4, 0, "a.xml", "Rechnung angenommen"]]})",
         true, {info, refusal, info}, {NotSent("a.xml")}, "err", 0, 1, false},
        {"an empty list", R"({"write_reply": []})", true, {}, {NotSent("a.xml"), NotCopied("a.xml")}, "output",
         0, 1, false},
        {"status 500", R"({"methods": {"kolvan.velcrest.write2": {"status": 500, "body": "busy"}}})", true, {},
         {NotSent("a.xml"), NotCopied("a.xml")}, "output", 0, 1, false},
        {"a cut reply", R"({"methods": {"kolvan.velcrest.write2": {"cut": true}}})", true, {},
         {NotSent("a.xml"), NotCopied("a.xml")}, "output", 0, 1, false},
        {"a stall", R"({"methods": {"kolvan.velcrest.write2": {"stall": 2}},
                      "write_reply": [[1, 2, 4, 0, "a.xml", "Rechnung angenommen"]]})", true, {info}, {Sent("a.xml")},
         "archive", 1, 0, true},
        {"a fault", R"({"methods": {"kolvan.velcrest.write2": {"fault": [10, "unknown session"]}}})", true, {},
         {NotSent("a.xml")}, "output", 0, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        engine().tc().Control(row.knobs);
        config()->set_archive(row.archive);
        const std::string id = Id("answer");
        PutOutput("a.xml", id);
        core()->RunSendStep();

        std::vector<Event> expected{kSend.Started(), kSend.Count(1)};
        expected.insert(expected.end(), row.answer.begin(), row.answer.end());
        expected.insert(expected.end(), row.step.begin(), row.step.end());
        expected.push_back(kSend.Summary(row.ok, row.err));
        EXPECT_EQ(expected, Visible());
        EXPECT_EQ(Names(Work("output")), row.where == "output" ? Files{"a.xml"} : Files{});
        EXPECT_EQ(Names(Archive()), row.where == "archive" ? Files{"a.xml"} : Files{});
        EXPECT_EQ(Names(ErrFolder()), row.where == "err" ? Files{"a.xml"} : Files{});
        EXPECT_EQ(Recorded(id), row.recorded);
        EXPECT_EQ(Writes().size(), 1u);
        TearDown();
        SetUp();
    }
}

TEST_F(Send, AnAcceptedFileLeavesOutputEvenWhenTheArchiveCannotBeWritten) {
    // The disk is full: the archive copy fails, the file is renamed into the
    // archive of the day instead, whole.
    const std::string id = Id("full");
    PutOutput("a.xml", id);
    {
        kvtest::FileSizeLimit limit(1400);
        core()->RunSendStep();
    }
    EXPECT_EQ(Names(Work("output")), Files{});
    ASSERT_EQ(Names(Archive()), Files{"a.xml"});
    EXPECT_EQ(ReadFile(Archive() + "/a.xml"), Invoice(id));
    EXPECT_TRUE(Recorded(id));
    EXPECT_TRUE(Has({mlError, mcSystem, moPSender, EFBIG, Work("output/a.xml"), strerror(EFBIG)}));
    // Not said to be "not copied": it is in the archive.
    EXPECT_FALSE(Has(NotCopied("a.xml")));
    EXPECT_FALSE(Has(NotSent("a.xml")));
    // What became of it: accepted, and in the archive by a rename.
    EXPECT_EQ(Visible().rbegin()[1], (Event{mlWarning, mcModule, moPSender, 2, "a.xml", Msg(66)}));
    EXPECT_EQ(Visible().back(), kSend.Summary(1, 0));

    // The next run sends nothing.
    sink_->Clear();
    core()->RunSendStep();
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Visible(), (std::vector<Event>{kSend.Started(), kSend.Count(0), kSend.NoFile(), kSend.Summary(0, 0)}));
}

TEST_F(Send, AnAcceptedFileThatCannotLeaveOutputIsNeverSentAgain) {
    // Neither a copy nor a rename can reach the archive: a file stands where
    // its folder would be.
    std::filesystem::create_directories(Work());
    WriteFile(Work("archive"), "in the way");
    const std::string id = Id("stuck");
    PutOutput("a.xml", id);
    kvtest::LogCapture diag;
    core()->RunSendStep();
    EXPECT_EQ(Names(Work("output")), Files{"a.xml"});
    EXPECT_TRUE(Recorded(id));
    EXPECT_TRUE(Has(NotCopied("a.xml")));
    EXPECT_FALSE(Has(NotSent("a.xml")));
    EXPECT_TRUE(diag.Contains("a.xml : accepted by the Trust Center but still in")) << diag.Text();
    ASSERT_EQ(Writes().size(), 1u);

    // Found again by the next run: said so, not sent, not counted.
    const Event delivered{mlWarning, mcModule, moPSender, 12, "a.xml", Msg(65)};
    sink_->Clear();
    core()->RunSendStep();
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_TRUE(Has(delivered));
    EXPECT_TRUE(Has({mlError, mcSystem, moPSender, ENOTDIR, Work("output/a.xml"), strerror(ENOTDIR)}));
    EXPECT_EQ(Visible().back(), kSend.Summary(0, 0));
    EXPECT_EQ(Names(Work("output")), Files{"a.xml"});

    // Once the archive can be written, it goes there, still unsent.
    std::filesystem::remove(Work("archive"));
    sink_->Clear();
    core()->RunSendStep();
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Visible(), (std::vector<Event>{kSend.Started(), kSend.Count(1), delivered, kSend.Summary(0, 0)}));
    EXPECT_EQ(Names(Work("output")), Files{});
    EXPECT_EQ(Names(Archive()), Files{"a.xml"});
    EXPECT_EQ(ReadFile(Archive() + "/a.xml"), Invoice(id));
}

// What the duplicate log makes of a document before it leaves: one whose
// summary another document of this run added is refused as a duplicate; one
// whose very bytes an earlier run delivered goes to the archive unsent and
// uncounted; one whose summary an earlier run logged for other bytes, or
// without naming any (an entry of an earlier version), is refused as a
// duplicate; one whose summary lacks the ID guards nothing and is guarded by
// nothing.
TEST_F(Send, TheDuplicateLogDecidesWhatIsSent) {
    const Event refused{mlError, mcModule, moPSender, 12, "b.xml", Msg(23)};
    const Event refusedA{mlError, mcModule, moPSender, 12, "a.xml", Msg(23)};
    const Event delivered{mlWarning, mcModule, moPSender, 12, "a.xml", Msg(65)};
    enum Logged { kNone, kWithoutDigest, kTheseBytes, kOtherBytes };
    const struct {
        const char* name;
        bool same_id;       // b.xml holds a.xml's invoice (else no b.xml)
        bool without_id;    // the invoices carry no ID
        Logged logged_before;  // the log held a.xml's summary when the run began
        std::vector<Event> files;  // the events about the files, in order
        Files archive, err, output;
        size_t writes;
        int ok, failed;
    } rows[] = {
        {"two files of one key in one run", true, false, kNone, {Sent("a.xml"), refused},
         {"a.xml"}, {"b.xml"}, {}, 1, 1, 1},
        {"a delivered document still in output", false, false, kTheseBytes, {delivered}, {"a.xml"}, {}, {}, 0, 0, 0},
        {"other bytes of a delivered invoice", false, false, kOtherBytes, {refusedA}, {}, {"a.xml"}, {}, 0, 0, 1},
        {"an entry that names no bytes", false, false, kWithoutDigest, {refusedA}, {}, {"a.xml"}, {}, 0, 0, 1},
        {"two summaries without ID", true, true, kNone, {Sent("a.xml"), Sent("b.xml")},
         {"a.xml", "b.xml"}, {}, {}, 2, 2, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = row.without_id ? std::string() : Id("key");
        PutOutput("a.xml", id);
        if (row.same_id) PutOutput("b.xml", id);
        if (row.logged_before != kNone) {
            // As the keys stylesheet summarises the fixture invoice.
            const auto summary = std::make_shared<SimpleInvoice>(id, "123.45", "1709287200", "2024-02-15", "",
                                                                 "7601000000017", "A123456", false);
            const std::string bytes = row.logged_before == kTheseBytes ? ReadFile(Work("output/a.xml")) : "other";
            if (row.logged_before == kWithoutDigest)
                core()->get_duplicate_log()->Add(summary);
            else
                core()->get_duplicate_log()->AddDelivered(summary, DuplicateLog::DigestOf(bytes));
            ASSERT_TRUE(Recorded(id));
        }
        const std::string log = core()->get_duplicate_log()->get_file().ToString();
        const std::string before = ReadFile(log);
        core()->RunSendStep();

        std::vector<Event> files;
        for (const Event& e : Visible())
            if (!e.subject.empty() && e.origin == moPSender && e.text != "Rechnung angenommen") files.push_back(e);
        // The order of the two files is the folder's: a refusal comes after
        // the sending of its twin.
        if (row.files.size() == 2 && row.same_id && !row.without_id) {
            ASSERT_EQ(files.size(), 2u);
            EXPECT_EQ(files[0], Sent(files[0].subject));
            EXPECT_EQ(files[1], (Event{mlError, mcModule, moPSender, 12, files[1].subject, Msg(23)}));
            EXPECT_NE(files[0].subject, files[1].subject);
            EXPECT_EQ(Names(Archive()), Files{files[0].subject});
            EXPECT_EQ(Names(ErrFolder()), Files{files[1].subject});
        } else {
            std::sort(files.begin(), files.end(), [](const Event& a, const Event& b) { return a.subject < b.subject; });
            EXPECT_EQ(files, row.files);
            EXPECT_EQ(Names(Archive()), row.archive);
            EXPECT_EQ(Names(ErrFolder()), row.err);
        }
        EXPECT_EQ(Names(Work("output")), row.output);
        EXPECT_EQ(Writes().size(), row.writes);
        EXPECT_EQ(Visible().back(), kSend.Summary(row.ok, row.failed));
        const std::string after = ReadFile(log);
        if (row.without_id) {
            // Neither added nor matched: the file holds what it held.
            EXPECT_EQ(after.find("\n|"), std::string::npos);
            EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), std::count(before.begin(), before.end(), '\n'));
        } else {
            // One line of the invoice, whatever happened.
            size_t lines = 0;
            for (size_t at = 0; (at = after.find("\n" + id + "|", at)) != std::string::npos; ++at) ++lines;
            EXPECT_EQ(lines, 1u);
        }
        TearDown();
        SetUp();
    }
}

// The disk is full (the process's file-size limit stands for it): the
// duplicate log cannot take the entry of the next document, so nothing more
// goes; the user is told why, and a later run sends what waited.
TEST_F(Send, ADuplicateLogThatCannotGrowStopsTheSending) {
    // The log in its ordered form, of a known length.
    PutOutput("first.xml", Id("full-log"));
    core()->RunSendStep();
    ASSERT_EQ(Names(Archive()), Files{"first.xml"});
    const std::string log = core()->get_duplicate_log()->get_file().ToString();
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The file is the user's alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string ids[] = {Id("full-log"), Id("full-log")};
    PutOutput("a.xml", ids[0]);
    PutOutput("b.xml", ids[1]);
    sink_->Clear();
    const size_t writes = Writes().size();
    {
        // Room for a few bytes more in every file, not for a line.
        kvtest::FileSizeLimit limit(rlim_t(st.st_size) + 8);
        core()->RunSendStep();
    }
    // The day's message log cannot grow either: the user is told so once.
    const std::string day = Work("logs/" + core()->get_session() + ".log");
    EXPECT_EQ(Visible(), (std::vector<Event>{kSend.Started(), {mlError, mcSystem, moPSender, EFBIG, day, Msg(68)},
                                             kSend.Count(2),
                                             {mlError, mcSystem, moPSender, EFBIG, log, strerror(EFBIG)},
                                             {mlError, mcModule, moPSender, 13, "", Msg(64)},
                                             kSend.Summary(0, 0)}));
    EXPECT_EQ(Writes().size(), writes);
    EXPECT_EQ(Names(Work("output")), (Files{"a.xml", "b.xml"}));
    EXPECT_FALSE(Recorded(ids[0]));
    EXPECT_FALSE(Recorded(ids[1]));

    sink_->Clear();
    core()->RunSendStep();
    EXPECT_EQ(Writes().size(), writes + 2);
    EXPECT_EQ(Names(Work("output")), Files{});
    EXPECT_TRUE(Recorded(ids[0]));
    EXPECT_TRUE(Recorded(ids[1]));
    EXPECT_EQ(Visible().back(), kSend.Summary(2, 0));
}

// A failed exchange on a session gives it up (the Trust Center may have
// dropped it: every later call on it would fail too). The document stays in
// "output" and is not sent again in the run; the next document opens a new
// session, and so does the next run.
TEST_F(Send, AFailedExchangeGivesUpTheSession) {
    const std::pair<const char*, std::string> rows[] = {
        {"the session expired (fault 10)", R"({"fault": [10, "unknown session"], "times": 1})"},
        {"status 500", R"({"status": 500, "body": "busy", "times": 1})"},
        {"a cut reply", R"({"cut": true, "times": 1})"},
        {"a reply of the wrong shape", R"({"value": [1, 2, 3], "times": 1})"},
    };
    for (const auto& [name, behaviour] : rows) {
        SCOPED_TRACE(name);
        // A one-file run leaves its session open for the next run.
        PutOutput("one.xml", Id("session"));
        AbstractStep::AutoOneMode(true, "one.xml");
        core()->RunSendStep();
        AbstractStep::AutoOneMode(false, "");
        ASSERT_TRUE(core()->get_vc_client()->IsConnected());
        ASSERT_EQ(Requests("kolvan.session.new").size(), 1u);

        PutOutput("a.xml", Id("session"));
        PutOutput("b.xml", Id("session"));
        Method("kolvan.velcrest.write2", behaviour);
        sink_->Clear();
        core()->RunSendStep();
        // The first of the two failed on the old session, the second went on a new one.
        const std::vector<Json> writes = Writes();
        ASSERT_EQ(writes.size(), 3u);
        EXPECT_NE(writes[1]["rpc"]["params"][0].str(), writes[2]["rpc"]["params"][0].str());
        EXPECT_EQ(writes[0]["rpc"]["params"][0].str(), writes[1]["rpc"]["params"][0].str());
        EXPECT_EQ(Requests("kolvan.session.new").size(), 2u);
        const Files output = Names(Work("output"));
        ASSERT_EQ(output.size(), 1u);
        EXPECT_TRUE(Has(NotSent(output[0])));
        Files archived{"one.xml", output[0] == "a.xml" ? "b.xml" : "a.xml"};
        std::sort(archived.begin(), archived.end());
        EXPECT_EQ(Names(Archive()), archived);

        // The next run sends it, once, on a session of its own.
        sink_->Clear();
        core()->RunSendStep();
        EXPECT_EQ(Writes().size(), 4u);
        EXPECT_EQ(Requests("kolvan.session.new").size(), 3u);
        EXPECT_EQ(Names(Work("output")), Files{});
        EXPECT_EQ(Visible().back(), kSend.Summary(1, 0));
        TearDown();
        SetUp();
    }
}

// A stop requested while a document waits for the Trust Center's answer
// (the application ends), and the answer does not come (the connection drops
// without it): the step notes that document (it stays for the next run), and
// sends no other.
TEST_F(Send, AStopWhileTheAnswerIsAwaitedIsNotedForTheDocument) {
    PutOutput("a.xml", Id("stop"));
    PutOutput("b.xml", Id("stop"));
    Method("kolvan.velcrest.write2", R"({"stall": 3, "cut": true})");
    std::thread run([&] { core()->RunSendStep(); });
    const bool written = kvtest::WaitFor([&] { return Writes().size() == 1; });
    AbstractStep::stop_ = true;
    run.join();
    ASSERT_TRUE(written);
    ASSERT_EQ(Writes().size(), 1u);
    // The folder's listing decides which of the two went.
    std::string first;
    for (const Event& e : Visible())
        if (e.code == 17) first = e.subject;
    ASSERT_TRUE(first == "a.xml" || first == "b.xml") << first;
    const std::vector<Event> expected{kSend.Started(),
                                      kSend.Count(2),
                                      NotSent(first),
                                      NotCopied(first),
                                      {mlWarning, mcModule, moPSender, 5, first, Msg(71)},
                                      {mlWarning, mcModule, moPSender, 5, "", Msg(32)},
                                      kSend.Summary(0, 1)};
    EXPECT_EQ(Visible(), expected);
    EXPECT_EQ(Names(Work("output")), (Files{"a.xml", "b.xml"}));
}

TEST_F(Send, AStuckDocumentWithoutSummaryIsNotSaidToBeGuarded) {
    // Accepted, no summary, and the archive cannot be reached: nothing keeps
    // the next run from sending it, and the diagnostic record says so.
    std::filesystem::create_directories(Work("output"));
    WriteFile(Work("archive"), "in the way");
    WriteFile(Work("output/cut.xml"), ReadFile(kvtest::FixturePath("trustcenter/invoices/not-wellformed.xml")));
    kvtest::LogCapture diag;
    core()->RunSendStep();
    EXPECT_EQ(Names(Work("output")), Files{"cut.xml"});
    EXPECT_TRUE(diag.Contains("cut.xml : accepted by the Trust Center but still in")) << diag.Text();
    EXPECT_FALSE(diag.Contains("its summary in the duplicate log keeps it from being sent again")) << diag.Text();
    EXPECT_TRUE(diag.Contains("without a summary nothing keeps the next send run from sending it again")) << diag.Text();
}

TEST_F(Send, ADocumentWithoutSummaryStillCountsAsSent) {
    std::filesystem::create_directories(Work("output"));
    WriteFile(Work("output/cut.xml"), ReadFile(kvtest::FixturePath("trustcenter/invoices/not-wellformed.xml")));
    kvtest::LogCapture diag;
    core()->RunSendStep();
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Names(Archive()), Files{"cut.xml"});
    EXPECT_FALSE(Has(NotSent("cut.xml")));
    EXPECT_EQ(Visible().back(), kSend.Summary(1, 0));
    EXPECT_TRUE(diag.Contains("cut.xml : accepted, but no summary could be made")) << diag.Text();
}

TEST_F(Send, EachAcceptedSummaryIsOnDiskBeforeTheNextDocumentGoes) {
    const std::string ids[] = {Id("two"), Id("two")};
    PutOutput("a.xml", ids[0]);
    PutOutput("b.xml", ids[1]);
    int answers = 0;
    std::vector<int> recorded;
    // When the Trust Center's answer to a document is reported, its summary is
    // in the file already.
    sink_->hook = [&](const Event& e) {
        if (e.text != "Rechnung angenommen") return;
        ++answers;
        recorded.push_back(int(Recorded(ids[0])) + int(Recorded(ids[1])));
    };
    core()->RunSendStep();
    sink_->hook = nullptr;
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(recorded, (std::vector<int>{1, 2}));
    EXPECT_EQ(Names(Archive()), (Files{"a.xml", "b.xml"}));
}

TEST_F(Send, InitRefusesWhatASendNeeds) {
    const std::string url = config()->get_current_center()->get_url();
    const struct {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
        Event refusal;
    } rows[] = {
        {"HIN login of two characters", [&] { config()->set_sec_client_login("ab"); },
         [&] { config()->set_sec_client_login("kvtest1"); }, {mlError, mcModule, moPSender, 8, "", Msg(35)}},
        {"centre URL of seven characters", [&] { config()->get_current_center()->set_url("http://"); },
         [&] { config()->get_current_center()->set_url(url); }, {mlError, mcModule, moPSender, 9, "", Msg(45)}},
        {"centre URL off the whitelist", [&] { engine().Whitelist({"127.0.0.2"}); }, [&] { engine().WhitelistTc(); },
         {mlError, mcModule, moPSender, 9, "", Msg(45)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PutOutput("a.xml", Id("init"));
        row.change();
        core()->RunSendStep();
        row.undo();
        EXPECT_EQ(Visible(), (std::vector<Event>{kSend.Started(), row.refusal, kSend.Summary(0, 0)}));
        EXPECT_EQ(Names(Work("output")), Files{"a.xml"});
        EXPECT_TRUE(Requests().empty());
        TearDown();
        SetUp();
    }

    // A centre chosen while a run went is applied by the step's start.
    core()->get_vc_client()->set_connection_uri("http://127.0.0.1:9/elsewhere");
    PutOutput("a.xml", Id("init"));
    core()->RunSendStep();
    EXPECT_EQ(core()->get_vc_client()->get_connection_uri(), url);
    EXPECT_EQ(Names(Archive()), Files{"a.xml"});
}

TEST_F(Send, ASessionThatIsNotOpenedSendsNothing) {
    // The Trust Center answers the opening, but not with a session this
    // client may use: no document goes anywhere.
    const std::string off = "http://127.0.0.2:" + std::to_string(engine().tc().port());
    const std::pair<const char*, std::string> rows[] = {
        {"invoice address off the whitelist", R"({"session_urls": {"url": ")" + off + R"(/rpc/velcrest"}})"},
        {"answer address off the whitelist", R"({"session_urls": {"url2": ")" + off + R"(/rpc/ombrane"}})"},
        {"two members", R"({"methods": {"kolvan.session.new": {"value": {"session": "S1", "url": "x"}}}})"},
    };
    for (const auto& [name, knobs] : rows) {
        SCOPED_TRACE(name);
        engine().tc().Control(knobs);
        PutOutput("a.xml", Id("refused-session"));
        kvtest::LogCapture diag;
        core()->RunSendStep();
        EXPECT_EQ(Visible(), (std::vector<Event>{kSend.Started(), kSend.Count(1), NoConnection(), kSend.Summary(0, 0)}));
        EXPECT_TRUE(diag.Contains("SendStep::PreHandle: ")) << diag.Text();
        EXPECT_TRUE(diag.Contains("connection failed")) << diag.Text();
        EXPECT_TRUE(Writes().empty());
        EXPECT_FALSE(core()->get_vc_client()->IsConnected());
        EXPECT_EQ(Names(Work("output")), Files{"a.xml"});
        TearDown();
        SetUp();
    }
}

TEST_F(Send, WithoutFilesNoSessionIsOpenedAndTheCleanUpRuns) {
    core()->RunSendStep();
    EXPECT_EQ(Visible(), (std::vector<Event>{kSend.Started(), kSend.Count(0), kSend.NoFile(), kSend.Summary(0, 0)}));
    EXPECT_TRUE(Requests("kolvan.session.new").empty());
    EXPECT_EQ(Requests("kolvan.querynewversion2").size(), 1u);
    EXPECT_TRUE(Requests("kolvan.session.close").empty());
}

TEST_F(Send, OneFileModeLeavesTheSessionOpen) {
    PutOutput("a.xml", Id("one"));
    PutOutput("b.xml", Id("one"));
    AbstractStep::AutoOneMode(true, "a.xml");
    core()->RunSendStep();
    AbstractStep::AutoOneMode(false, "");
    EXPECT_EQ(Names(Work("output")), Files{"b.xml"});
    EXPECT_TRUE(core()->get_vc_client()->IsConnected());
    EXPECT_TRUE(Requests("kolvan.querynewversion2").empty());
    EXPECT_TRUE(Requests("kolvan.session.close").empty());
    // Choosing the centre that is current again (no run going) keeps it.
    core()->set_current_trust_center(config()->get_current_center()->get_id());
    EXPECT_TRUE(core()->get_vc_client()->IsConnected());

    // The next run uses that session and closes it at its end.
    core()->RunSendStep();
    EXPECT_EQ(Requests("kolvan.session.new").size(), 1u);
    EXPECT_EQ(Requests("kolvan.session.close").size(), 1u);
    EXPECT_FALSE(core()->get_vc_client()->IsConnected());
    EXPECT_EQ(Names(Work("output")), Files{});
}

TEST_F(Send, RepliesOfTheWrongShapeAtEveryCallAreFailedExchanges) {
    const char* textCode =
        R"({"raw": "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name><value><string>x</string></value></member><member><name>faultString</name><value><string>y</string></value></member></struct></value></fault></methodResponse>"})";
    const std::pair<const char*, std::string> shapes[] = {
        {"status 500", R"({"status": 500, "body": "failed"})"},
        {"an empty body", R"({"body": ""})"},
        {"a fault with a text code", textCode},
        {"integers", R"({"value": [1, 2, 3]})"},
    };
    const Event enumFailed = Downloader(mlError, 0, "", 53);
    const Event started = Downloader(mlInfo, 0, "", 51);
    for (const char* call : {"kolvan.session.new", "kolvan.velcrest.write2", "kolvan.ombrane.enum2",
                             "kolvan.ombrane.read", "kolvan.querynewversion2", "kolvan.session.close"}) {
        for (const auto& [shape, behaviour] : shapes) {
            SCOPED_TRACE(std::string(call) + ", " + shape);
            const std::string call_ = call;
            const bool fivehundred = std::string(shape) == "status 500";
            const std::string answer = Id("answer");
            engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + answer + R"(", "document": "<answer/>"}]}})");
            config()->set_zsr_down_filter("Z100");
            // No session left over from the row before.
            core()->get_vc_client()->set_connection_uri(core()->get_vc_client()->get_connection_uri());
            PutOutput("a.xml", Id("shape"));
            Method(call, behaviour);
            kvtest::LogCapture diag;
            core()->RunSendStep();
            const std::vector<Event> events = Visible();
            const bool stored = kvtest::FileExists(Work("responses/" + answer + ".xml"));

            if (call_ == "kolvan.session.new") {
                EXPECT_EQ(std::count(events.begin(), events.end(), NoConnection()), 2);
                EXPECT_TRUE(Has(enumFailed));
                EXPECT_EQ(Names(Work("output")), Files{"a.xml"});
                EXPECT_EQ(events.back(), kSend.Summary(0, 0));
                EXPECT_FALSE(stored);
            } else if (call_ == "kolvan.velcrest.write2") {
                EXPECT_TRUE(Has(NotSent("a.xml")));
                EXPECT_EQ(Has(NotCopied("a.xml")), fivehundred);
                EXPECT_EQ(Names(Work("output")), Files{"a.xml"});
                EXPECT_EQ(events.back(), kSend.Summary(0, fivehundred ? 1 : 0));
                EXPECT_TRUE(stored);
            } else {
                EXPECT_TRUE(Has(Sent("a.xml")));
                EXPECT_EQ(Names(Work("output")), Files{});
                EXPECT_FALSE(Has(NotSent("a.xml")));
                // A session close that fails, whatever its reply, is an event
                // of its own: the summary still counts what was done, and the
                // session is gone.
                const bool closeFailed = call_ == "kolvan.session.close";
                EXPECT_EQ(events.back(), kSend.Summary(1, 0));
                EXPECT_EQ(std::count(events.begin(), events.end(), NoConnection()), closeFailed ? 1 : 0);
                EXPECT_FALSE(core()->get_vc_client()->IsConnected());
                if (call_ == "kolvan.ombrane.enum2") {
                    EXPECT_TRUE(Has(enumFailed));
                    EXPECT_FALSE(Has(started));
                } else if (call_ == "kolvan.ombrane.read") {
                    EXPECT_TRUE(Has(started));
                    EXPECT_TRUE(Has(enumFailed));
                    EXPECT_FALSE(Has(Downloader(mlInfo, 1, "", 54)));
                }
                EXPECT_EQ(stored, call_ != "kolvan.ombrane.read" && call_ != "kolvan.ombrane.enum2");
                if (call_ == "kolvan.querynewversion2") {
                    EXPECT_TRUE(diag.Contains("[SendStep::Cleanup][CheckVersion failed][")) << diag.Text();
                }
            }
            TearDown();
            SetUp();
        }
    }
}

TEST_F(Send, TheDuplicateLogIsInOrderAfterEveryRun) {
    // The run appends each accepted summary and writes the file in order at
    // its end, one-file runs included.
    const auto ordered = [&] {
        const std::string text = ReadFile(core()->get_duplicate_log()->get_file().ToString());
        std::vector<std::string> ids;
        for (size_t start = text.find('\n') + 1, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            ids.push_back(text.substr(start, text.find('|', start) - start));
        return ids.size() >= 5 && std::is_sorted(ids.begin(), ids.end());
    };
    for (const char* tag : {"order-e", "order-b", "order-d", "order-a", "order-c"}) PutOutput(std::string(tag) + ".xml", Id(tag));
    core()->RunSendStep();
    EXPECT_EQ(Names(Archive()).size(), 5u);
    EXPECT_TRUE(ordered());

    PutOutput("one.xml", Id("order-0"));
    AbstractStep::AutoOneMode(true, "one.xml");
    core()->RunSendStep();
    AbstractStep::AutoOneMode(false, "");
    EXPECT_EQ(Names(Archive()).size(), 6u);
    EXPECT_TRUE(ordered());
}

namespace {

// The fixture invoice with another payment reference: the same duplicate-log
// key (ID, amount, time stamp), another invoice.
std::string WithOtherReference(std::string text) {
    const std::string from = "reference_number=\"";
    const size_t at = text.find(from) + from.size();
    text.replace(at, text.find('"', at) - at, "210000000003139471430009999");
    return text;
}

}  // namespace

// Two invoices of one key (same ID, amount and time stamp, other payment
// references) stand in "output" when a run ends right after it delivered the
// first (its entry durable, the file not settled: what a kill -9 there
// leaves; here the archive cannot be made). The next run settles the first as
// delivered, archived or, with archiving off, deleted, and refuses the other
// as a duplicate; nothing goes again.
TEST_F(Send, OnlyTheDeliveredDocumentIsSettledAsDelivered) {
    for (const bool archive : {true, false}) {
        SCOPED_TRACE(archive ? "archiving on" : "archiving off");
        const std::string id = Id("kept");
        std::filesystem::create_directories(Work());
        WriteFile(Work("archive"), "in the way");
        PutOutput("a.xml", id);
        core()->RunSendStep();
        ASSERT_EQ(Writes().size(), 1u);
        ASSERT_EQ(Names(Work("output")), Files{"a.xml"});
        const std::string delivered = ReadFile(Work("output/a.xml"));
        ASSERT_EQ(Writes()[0]["rpc"]["params"][1]["base64"].str(), kvtest::Base64Encode(delivered));

        const std::string other = WithOtherReference(Invoice(id));
        WriteFile(Work("output/b.xml"), other);
        std::filesystem::remove(Work("archive"));
        config()->set_archive(archive);
        sink_->Clear();
        core()->RunSendStep();
        EXPECT_EQ(Writes().size(), 1u);
        std::vector<Event> files;
        for (const Event& e : Visible())
            if (!e.subject.empty()) files.push_back(e);
        std::sort(files.begin(), files.end(), [](const Event& a, const Event& b) { return a.subject < b.subject; });
        EXPECT_EQ(files, (std::vector<Event>{{mlWarning, mcModule, moPSender, 12, "a.xml", Msg(archive ? 65 : 72)},
                                             {mlError, mcModule, moPSender, 12, "b.xml", Msg(23)}}));
        EXPECT_EQ(Visible().back(), kSend.Summary(0, 1));
        EXPECT_EQ(Names(Work("output")), Files{});
        EXPECT_EQ(Names(Archive()), archive ? Files{"a.xml"} : Files{});
        if (archive) {
            EXPECT_EQ(ReadFile(Archive() + "/a.xml"), delivered);
        }
        ASSERT_EQ(Names(ErrFolder()), Files{"b.xml"});
        EXPECT_EQ(ReadFile(ErrFolder() + "/b.xml"), other);
        TearDown();
        SetUp();
    }
}

// A copy left in "valid" after its transformation (its removal failed) is
// transformed again, into other bytes, after the first copy was delivered: it
// is refused as a duplicate, and the archive holds only what the Trust Center
// received.
TEST_F(Send, ADocumentTransformedAgainIsNotTheDeliveredOne) {
    const std::string invoice = Invoice(Id("again"));
    std::filesystem::create_directories(Work("valid"));
    WriteFile(Work("valid/a.xml"), invoice);
    core()->RunTransformStep();
    ASSERT_EQ(Names(Work("output")), Files{"a.xml"});
    WriteFile(Work("valid/a.xml"), invoice);
    core()->RunSendStep();
    ASSERT_EQ(Names(Archive()), Files{"a.xml"});
    const std::string delivered = ReadFile(Archive() + "/a.xml");

    core()->RunTransformStep();
    ASSERT_EQ(Names(Work("output")), Files{"a.xml"});
    const std::string again = ReadFile(Work("output/a.xml"));
    // Encrypted anew (another content key): other bytes.
    ASSERT_NE(again, delivered);
    sink_->Clear();
    core()->RunSendStep();
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0]["rpc"]["params"][1]["base64"].str(), kvtest::Base64Encode(delivered));
    EXPECT_TRUE(Has({mlError, mcModule, moPSender, 12, "a.xml", Msg(23)}));
    EXPECT_FALSE(Has({mlWarning, mcModule, moPSender, 12, "a.xml", Msg(65)}));
    EXPECT_EQ(Visible().back(), kSend.Summary(0, 1));
    EXPECT_EQ(Names(Archive()), Files{"a.xml"});
    EXPECT_EQ(ReadFile(Archive() + "/a.xml"), delivered);
    ASSERT_EQ(Names(ErrFolder()), Files{"a.xml"});
    EXPECT_EQ(ReadFile(ErrFolder() + "/a.xml"), again);
    EXPECT_EQ(Names(Work("output")), Files{});
}

// The earlier run ended between its archive copy and the removal of the
// source: the archive holds the delivered bytes already, and the leftover
// goes without a second copy.
TEST_F(Send, ADeliveredLeftoverAlreadyInTheArchiveIsNotCopiedTwice) {
    const std::string id = Id("copied");
    PutOutput("a.xml", id);
    core()->RunSendStep();
    ASSERT_EQ(Names(Archive()), Files{"a.xml"});
    WriteFile(Work("output/a.xml"), ReadFile(Archive() + "/a.xml"));
    sink_->Clear();
    core()->RunSendStep();
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_TRUE(Has({mlWarning, mcModule, moPSender, 12, "a.xml", Msg(65)}));
    EXPECT_EQ(Names(Archive()), Files{"a.xml"});
    EXPECT_EQ(Names(Work("output")), Files{});
}
