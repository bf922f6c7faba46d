// The answer download of the send step's clean-up against the stand-ins:
// which answers are fetched, stored in W/responses and confirmed, and what is
// reported for each; what a crash left there; and the write step handing an
// answer over only once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SendSupport.h"

using namespace dorvel::kolvan;
using kvtest::Event;
using kvtest::Json;
using kvtest::ReadFile;

namespace {

using namespace kvtest::send;

class Answers : public kvtest::SendTest {
protected:
    // The ids read from the Trust Center, with their flags, in order.
    std::vector<std::string> Reads() const {
        std::vector<std::string> out;
        for (const Json& r : Requests("kolvan.ombrane.read"))
            out.push_back(r["rpc"]["params"][2].str() + (r["rpc"]["params"][3].boolean() ? "+" : ""));
        return out;
    }
    std::vector<std::string> Confirmed() const {
        std::vector<std::string> out;
        const Json state = engine().tc().State();
        for (const Json& id : state["confirmed"].items()) out.push_back(id.str());
        return out;
    }
    // The step's events around the answer download of a run without files.
    static std::vector<Event> Run(std::vector<Event> download) {
        std::vector<Event> events{kSend.Started(), kSend.Count(0), kSend.NoFile()};
        events.insert(events.end(), download.begin(), download.end());
        events.push_back(kSend.Summary(0, 0));
        return events;
    }
};

Event Begin() { return Downloader(mlInfo, 0, "", 51); }
Event Count(int n) {
    return {mlInfo, mcCount, moPDownloader, n, "", FormatMessage127(Msg(9).c_str(), n)};
}
Event Received(const std::string& file) { return Downloader(mlInfo, 2, file, 52); }
Event NotReceived(const std::string& file) { return Downloader(mlWarning, 3, file, 53); }
Event End() { return Downloader(mlInfo, 1, "", 54); }

}  // namespace

TEST_F(Answers, FetchedStoredThenConfirmed) {
    const std::string p = Id("a");  // ids of their own for this program's one Trust Center
    engine().tc().Control(R"({"answers": {"Z100": [
        {"id": ")" + p + R"(.1", "document": "<answer n=\"1\"/>"},
        {"id": ")" + p + R"(-empty", "document": ""},
        {"id": ")" + p + R"(.x.y", "document": "<answer>\u00e4</answer>", "base64": true}],
        "Z200": [{"id": ")" + p + R"(-other", "document": "<other/>"}]}})");
    config()->set_zsr_down_filter("Z100");
    core()->RunSendStep();

    EXPECT_EQ(Visible(), Run({Begin(), Count(3), Received(p + ".xml"), NotReceived(p + "-empty.xml"),
                              Received(p + ".x.xml"), End()}));
    EXPECT_EQ(Names(Work("responses")), (Files{p + ".x.xml", p + ".xml"}));
    EXPECT_EQ(ReadFile(Work("responses/" + p + ".xml")), "<answer n=\"1\"/>");
    EXPECT_EQ(ReadFile(Work("responses/" + p + ".x.xml")), "<answer>\xc3\xa4</answer>");
    EXPECT_EQ(Reads(), (Files{p + ".1", p + ".1+", p + "-empty", p + ".x.y", p + ".x.y+"}));
    EXPECT_EQ(Confirmed(), (Files{p + ".1", p + ".x.y"}));
    EXPECT_EQ(sink_->Of(mcModule, 0).size(), 5u);  // started, and "Download for file started" for each
    const std::vector<Json> enums = Requests("kolvan.ombrane.enum2");
    ASSERT_EQ(enums.size(), 1u);
    EXPECT_EQ(enums[0]["rpc"]["params"][2].str(), "Z100");
    // The session the clean-up opened is closed.
    EXPECT_EQ(Requests("kolvan.session.new").size(), 1u);
    EXPECT_EQ(Requests("kolvan.session.close").size(), 1u);

    // The empty one still waits and is offered again; once it is gone too,
    // neither the start nor the end is reported.
    sink_->Clear();
    core()->RunSendStep();
    EXPECT_EQ(Visible(), Run({Begin(), Count(1), NotReceived(p + "-empty.xml"), End()}));
    engine().tc().Control(R"({"answers": {}})");
    sink_->Clear();
    core()->RunSendStep();
    EXPECT_EQ(Visible(), Run({}));
}

TEST_F(Answers, TwoAnswersOfOneFileNameAreBothKept) {
    // "<p>.1" and "<p>.2" both name <p>.xml; both are confirmed, so the second
    // takes the next free name instead of replacing the first.
    const std::string p = Id("same");
    engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + p + R"(.1", "document": "<first/>"},
                                                   {"id": ")" + p + R"(.2", "document": "<second/>"}]}})");
    config()->set_zsr_down_filter("Z100");
    core()->RunSendStep();

    EXPECT_EQ(Visible(), Run({Begin(), Count(2), Received(p + ".xml"), Received(p + ".1.xml"), End()}));
    EXPECT_EQ(ReadFile(Work("responses/" + p + ".xml")), "<first/>");
    EXPECT_EQ(ReadFile(Work("responses/" + p + ".1.xml")), "<second/>");
    EXPECT_EQ(Confirmed(), (Files{p + ".1", p + ".2"}));
}

TEST_F(Answers, TheFilterChoosesTheEnumeration) {
    const std::string p = Id("f");
    engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + p + R"(1", "document": "<a/>"}],
                                          "Z200": [{"id": ")" + p + R"(2", "document": "<b/>"}]}})");
    // '*' first: every answer, whatever follows.
    config()->set_zsr_down_filter("*Z100");
    core()->RunSendStep();
    ASSERT_EQ(Requests("kolvan.ombrane.enum").size(), 1u);
    EXPECT_EQ(Requests("kolvan.ombrane.enum")[0]["rpc"]["params"].size(), 2u);
    EXPECT_EQ(Names(Work("responses")), (Files{p + "1.xml", p + "2.xml"}));

    // No filter: nothing of the answer download, but the version check and
    // the session close.
    TearDown();
    SetUp();
    config()->set_zsr_down_filter("");
    PutOutput("a.xml", Id("f"));
    core()->RunSendStep();
    for (const Event& e : sink_->Events()) EXPECT_NE(e.origin, moPDownloader) << e;
    EXPECT_TRUE(Requests("kolvan.ombrane.enum").empty());
    EXPECT_TRUE(Requests("kolvan.ombrane.enum2").empty());
    EXPECT_EQ(Requests("kolvan.querynewversion2").size(), 1u);
    EXPECT_EQ(Requests("kolvan.session.close").size(), 1u);
}

// Their events name the file the id would give (as every answer's event does),
// not the id.
TEST_F(Answers, IdsThatCannotNameAFileAreNotFetched) {
    const std::string p = Id("i");
    engine().tc().Control(R"({"answers": {"Z100": [
        {"id": "../)" + p + R"(", "document": "<a/>"}, {"id": "", "document": "<b/>"},
        {"id": ")" + p + R"(\u0001x", "document": "<c/>"}, {"id": ")" + p + R"(", "document": "<d/>"}]}})");
    config()->set_zsr_down_filter("Z100");
    core()->RunSendStep();
    EXPECT_EQ(Visible(), Run({Begin(), Count(4), NotReceived("..xml"), NotReceived(".xml"),
                              NotReceived(p + "\x01x.xml"), Received(p + ".xml"), End()}));
    EXPECT_EQ(Reads(), (Files{p, p + "+"}));
    EXPECT_EQ(Names(Work("responses")), Files{p + ".xml"});
    // Nothing written beside (but the lock the run held).
    EXPECT_EQ(Names(Work()), (Files{"err", "kolvan.lock", "logs", "responses"}));
}

TEST_F(Answers, AFailureInTheMiddleEndsTheList) {
    const std::string p = Id("m");
    engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + p + R"(1", "document": "<a/>"},
                                                   {"id": ")" + p + R"(3", "document": "<c/>"}]},
        "methods": {"kolvan.ombrane.enum2": {"value": [")" + p + R"(1", ")" + p + R"(2", ")" + p + R"(3"]}}})");
    config()->set_zsr_down_filter("Z100");
    kvtest::LogCapture diag;
    core()->RunSendStep();
    // The unknown second id gets a fault: the first stays stored and
    // confirmed, the third is neither fetched nor confirmed, and no end.
    EXPECT_EQ(Visible(), Run({Begin(), Count(3), Received(p + "1.xml"), Downloader(mlError, 0, "", 53)}));
    EXPECT_EQ(Reads(), (Files{p + "1", p + "1+", p + "2"}));
    EXPECT_EQ(Confirmed(), Files{p + "1"});
    EXPECT_TRUE(diag.Contains("SendStep::Cleanup: call ombrane failed: Runtime exception: "
                              "VelcrestClient::SendRequest: xmlrpc fault")) << diag.Text();
}

TEST_F(Answers, ConfirmationAnswerIsNotExamined) {
    const std::string p = Id("c");
    engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + p + R"(", "document": "<a/>"}]},
                              "confirm_reply": [1, 2, 3]})");
    config()->set_zsr_down_filter("Z100");
    kvtest::LogCapture diag;
    core()->RunSendStep();
    EXPECT_EQ(Visible(), Run({Begin(), Count(1), Received(p + ".xml"), End()}));
    EXPECT_EQ(Confirmed(), Files{p});
    EXPECT_TRUE(diag.Contains("confirmation of " + p + " answered unreadably")) << diag.Text();
}

TEST_F(Answers, AnAnswerThatCannotBeStoredIsNotConfirmed) {
    const std::string p = Id("s");
    engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + p + R"(1", "document": "<a/>"},
                                                   {"id": ")" + p + R"(2", "document": "<b/>"}]}})");
    config()->set_zsr_down_filter("Z100");
    kvtest::WriteFile(Work("responses"), "a file where the folder belongs");
    core()->RunSendStep();
    EXPECT_EQ(Visible(), Run({Begin(), Count(2), NotReceived(p + "1.xml"), NotReceived(p + "2.xml"), End()}));
    EXPECT_EQ(Reads(), (Files{p + "1", p + "2"}));
    EXPECT_TRUE(Confirmed().empty());
}

TEST_F(Answers, CancelBeforeTheFirstAnswer) {
    const std::string p = Id("x");
    engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + p + R"(1", "document": "<a/>"},
                                                   {"id": ")" + p + R"(2", "document": "<b/>"}]}})");
    config()->set_zsr_down_filter("Z100");
    sink_->hook = [](const Event& e) {
        if (e.cls == mcCount && e.origin == moPDownloader) AbstractStep::stop_ = true;
    };
    core()->RunSendStep();
    sink_->hook = nullptr;
    EXPECT_EQ(Visible(), Run({Begin(), Count(2), Downloader(mlWarning, 5, "", 32), End()}));
    EXPECT_TRUE(Reads().empty());
    // The version check and the session close still run.
    EXPECT_EQ(Requests("kolvan.querynewversion2").size(), 1u);
    EXPECT_EQ(Requests("kolvan.session.close").size(), 1u);
}

TEST_F(Answers, PartsACrashLeftAreRemovedAtTheNextDownload) {
    const std::string p = Id("part");
    std::filesystem::create_directories(Work("responses"));
    for (const char* name : {".kv-answer-999999-0.part", ".kv-answer-1-12.part", "keep.part", ".kv-answer-x"})
        kvtest::WriteFile(Work("responses/") + name, "<cut");
    engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + p + R"(", "document": "<a/>"}]}})");
    config()->set_zsr_down_filter("Z100");
    core()->RunSendStep();
    EXPECT_EQ(Names(Work("responses")), (Files{".kv-answer-x", p + ".xml", "keep.part"}));
    EXPECT_EQ(Confirmed(), Files{p});
}

// An answer already handed to the answer folder (its removal from "responses"
// failed, or it was fetched again after a crash) is not handed over a second
// time: the one in "responses" goes and the move counts as done.
TEST_F(Answers, AnAnswerIsHandedOverOnce) {
    const std::string answer = ReadFile(kvtest::FixturePath("trustcenter/invoices/valid-v4.xml"));
    const std::string other = ReadFile(kvtest::FixturePath("trustcenter/invoices/valid-v5.xml"));
    const Steps writer{moPWriter, 26};
    const Event done{mlInfo, mcModule, moPWriter, 2, "123.xml", Msg(29)};
    // (The fixture's own name hides the answer folder's accessor.)
    const auto answers = [this] { return kvtest::StandinEngineTest::Answers(); };
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> there;  // in the answer folder; "/" a folder
        Files after;
        std::string written;  // the name the answer was written under; "" none
    } rows[] = {
        {"nothing there", {}, {"123.xml"}, "123.xml"},
        {"the same bytes under its name", {{"123.xml", answer}}, {"123.xml"}, ""},
        {"the same bytes under a numbered name", {{"123.xml", other}, {"123.1.xml", answer}},
         {"123.1.xml", "123.xml"}, ""},
        {"another answer under its name", {{"123.xml", other}}, {"123.1.xml", "123.xml"}, "123.1.xml"},
        {"a folder under its name", {{"123.xml", "/"}}, {"123.1.xml", "123.xml"}, "123.1.xml"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        config()->set_archive(false);
        for (const auto& [name, text] : row.there) {
            if (text == "/")
                std::filesystem::create_directories(answers() + "/" + name);
            else
                kvtest::WriteFile(answers() + "/" + name, text);
        }
        PutInvoice("valid-v4.xml", Work("responses"), "123.xml");
        core()->RunWriteStep();
        EXPECT_EQ(Visible(), (std::vector<Event>{writer.Started(), writer.Count(1), done, writer.Summary(1, 0)}));
        EXPECT_EQ(Names(answers()), row.after);
        EXPECT_EQ(Names(Work("responses")), Files{});
        if (!row.written.empty()) {
            EXPECT_EQ(ReadFile(answers() + "/" + row.written), answer);
        }
        for (const auto& [name, text] : row.there) {
            if (text != "/") {
                EXPECT_EQ(ReadFile(answers() + "/" + name), text);
            }
        }
        TearDown();
    }

    // With archiving on, the copy in the answers archive is not made twice
    // either: the same answer found again in "responses" leaves both folders
    // as they were.
    SetUp();
    PutInvoice("valid-v4.xml", Work("responses"), "123.xml");
    core()->RunWriteStep();
    PutInvoice("valid-v4.xml", Work("responses"), "123.xml");
    sink_->Clear();
    core()->RunWriteStep();
    EXPECT_EQ(Visible(), (std::vector<Event>{writer.Started(), writer.Count(1), done, done, writer.Summary(1, 0)}));
    EXPECT_EQ(Names(answers()), Files{"123.xml"});
    EXPECT_EQ(Names(config()->get_path_archive_response().ToString()), Files{"123.xml"});
    EXPECT_EQ(Names(Work("responses")), Files{});
}
