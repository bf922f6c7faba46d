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
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/Kolvan.h"
#include "engine/StepSemaphore.h"
#include "foundation/Localize.h"
#include "model/Config.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SendSupport.h"
#include "tests/support/StandinEngine.h"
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
    EXPECT_TRUE(Has(NotCopied("a.xml")));
    EXPECT_FALSE(Has(NotSent("a.xml")));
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

    // Found again by the next run: said so, not sent.
    sink_->Clear();
    core()->RunSendStep();
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_TRUE(Has({mlWarning, mcModule, moPSender, 12, "a.xml", Msg(23)}));
    EXPECT_EQ(Names(Work("output")), Files{"a.xml"});

    // Once the archive can be written, it goes there, still unsent.
    std::filesystem::remove(Work("archive"));
    sink_->Clear();
    core()->RunSendStep();
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Visible(), (std::vector<Event>{kSend.Started(), kSend.Count(1),
                                             {mlWarning, mcModule, moPSender, 12, "a.xml", Msg(23)},
                                             Sent("a.xml"), kSend.Summary(1, 0)}));
    EXPECT_EQ(Names(Work("output")), Files{});
    EXPECT_EQ(Names(Archive()), Files{"a.xml"});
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
                const bool closeFailed = call_ == "kolvan.session.close" && behaviour == textCode;
                // A session close that throws fails the run: the core reports the summary.
                EXPECT_EQ(events.back(), kSend.Summary(closeFailed ? 0 : 1, 0));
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
