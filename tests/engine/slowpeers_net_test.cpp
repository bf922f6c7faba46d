// Trust Center peers that fail the session close, drip their replies or keep
// an exchange waiting, against the HIN and Trust Center stand-ins: a failed
// close is one event and the step's summary keeps its counts; every exchange
// ends at its own deadline; a cancel ends a waiting exchange within about a
// second, except the wait for the answer to an invoice that went out whole,
// which it ends at a bound of its own.
// The drip tests make every wait impatient (at most a second) through the
// HTTP layer's test seam, so that a deadline comes after about three seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "model/Config.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/SendSupport.h"
#include "tests/support/WaitFor.h"
#include "transport/VelcrestClient.h"
#include "transport/contrib/nanohttp/NanoHttpTestSeam.h"

using namespace dorvel::kolvan;
using kvtest::Event;
using kvtest::Json;

namespace {

using namespace kvtest::send;
using Clock = std::chrono::steady_clock;

const testseam::NanoHttpEntryPoints& nano = testseam::NanoHttpForTests();

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Event Reader(int level, long code, const std::string& text, int cls = mcModule) {
    return {level, cls, moPReader, code, "", text};
}

const std::string kReadSummary = "Einlesen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien";

class SlowPeers : public kvtest::SendTest {
protected:
    // Every wait of the framework's exchanges lasts at most a second.
    void Impatient() { impatient_.emplace(nano.MaxWait, nano.SetMaxWait, 1u); }
    void TearDown() override {
        impatient_.reset();
        if (canceller_.joinable()) canceller_.join();
        kvtest::SendTest::TearDown();
    }

    // On a thread of its own: cancels once a request that matches has reached
    // the Trust Center (it then waits for its reply), and notes when.
    void CancelWhenRequested(std::function<bool(const Json&)> matches) {
        canceller_ = std::thread([this, matches] {
            kvtest::WaitFor([&] {
                for (const Json& r : Requests())
                    if (matches(r)) return true;
                return false;
            });
            cancelled_at_ = Clock::now();
            core()->StopRunningStep();
        });
    }
    static std::function<bool(const Json&)> Call(const std::string& method) {
        return [method](const Json& r) { return r.has("rpc") && r["rpc"]["method"].str() == method; };
    }
    // Seconds from the cancel to now.
    double SinceCancel() {
        if (canceller_.joinable()) canceller_.join();
        return Since(cancelled_at_);
    }

    std::vector<Event> ReadRunAfterDownload(std::vector<Event> download) const {
        std::vector<Event> events{Reader(mlInfo, 0, Msg(59))};
        events.insert(events.end(), download.begin(), download.end());
        return events;
    }

private:
    std::optional<kvtest::ScopedSetting<unsigned>> impatient_;
    std::thread canceller_;
    Clock::time_point cancelled_at_;
};

}  // namespace

// Whatever way the close fails, the user hears of it once, as a failed close;
// the summary counts the invoice that went, and the session is forgotten.
TEST_F(SlowPeers, AFailedSessionCloseIsSaidOnceTheSameWay) {
    const struct {
        const char* name;
        const char* behaviour;  // of "kolvan.session.close"; empty: the stand-in's own (true)
    } rows[] = {
        {"answered true", ""},
        {"a fault", R"({"fault": [4, "unknown session"]})"},
        {"status 500", R"({"status": 500, "body": "busy"})"},
        {"no reply", R"({"close": true})"},
        {"an empty body", R"({"body": ""})"},
        {"a reply of another type", R"({"value": [1, 2]})"},
        {"the reply false", R"({"value": false})"},
        {"a stall", R"({"stall": 3})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool fails = *row.behaviour != '\0';
        Impatient();  // the stall outlasts a wait
        const std::string id = Id("close");
        PutOutput("a.xml", id);
        if (fails) Method("kolvan.session.close", row.behaviour);
        core()->RunSendStep();

        std::vector<Event> expected{kSend.Started(), kSend.Count(1),
                                    {mlInfo, mcModule, moVCReceiver, 0, "", "Rechnung angenommen"}, Sent("a.xml")};
        if (fails) expected.push_back(NoConnection());
        expected.push_back(kSend.Summary(1, 0));
        EXPECT_EQ(expected, Visible());
        EXPECT_EQ(Requests("kolvan.session.close").size(), 1u);
        EXPECT_FALSE(core()->get_vc_client()->IsConnected());
        EXPECT_EQ(Names(Archive()), Files{"a.xml"});
        EXPECT_TRUE(Recorded(id));
        TearDown();
        SetUp();
    }
}

// A configuration server that drips: the download ends at its deadline and
// falls back to the local configuration.
TEST_F(SlowPeers, ADrippingConfigurationDownloadEndsAtItsDeadline) {
    Impatient();
    engine().tc().Control(R"({"paths": {"/down/config/kolvan.xml": {"drip": [1, 0.1]}}})");
    MakeDownloadDue();
    kvtest::LogCapture diag;
    const auto started = Clock::now();
    core()->RunReadStep();
    EXPECT_LT(Since(started), 20);
    EXPECT_TRUE(diag.Contains("[c=exchange deadline passed]")) << diag.Text();
    EXPECT_EQ(ReadRunAfterDownload({Reader(mlDebug, 27,
                                           "Kolvan Tamber config load exception: Unable to load a complete config"),
                                    Reader(mlError, 27, Msg(58)), Reader(mlInfo, 1, kReadSummary)}),
              sink_->Events());
    EXPECT_EQ(2u, config()->get_center_list().size());
    EXPECT_TRUE(core()->DownloadConfigRequired());
}

// A reply to an invoice that drips: the call ends at its deadline; the
// invoice is not said to be sent and stays in "output".
TEST_F(SlowPeers, ADrippingReplyToAnInvoiceEndsAtItsDeadline) {
    Impatient();
    Method("kolvan.velcrest.write2", R"({"drip": [1, 0.1]})");
    const std::string id = Id("drip");
    PutOutput("a.xml", id);
    kvtest::LogCapture diag;
    const auto started = Clock::now();
    core()->RunSendStep();
    EXPECT_LT(Since(started), 20);
    EXPECT_TRUE(diag.Contains("[c=exchange deadline passed]")) << diag.Text();
    EXPECT_EQ(Visible(), (std::vector<Event>{kSend.Started(), kSend.Count(1), NotSent("a.xml"), NotCopied("a.xml"),
                                             kSend.Summary(0, 1)}));
    EXPECT_EQ(Names(Work("output")), Files{"a.xml"});
    EXPECT_FALSE(Recorded(id));
}

// An answer that drips: its read ends at the deadline and the answer download
// fails; the version check and the close still run.
TEST_F(SlowPeers, ADrippingAnswerEndsAtItsDeadline) {
    Impatient();
    const std::string answer = Id("answer");
    engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + answer + R"(", "document": "<answer/>"}]}})");
    config()->set_zsr_down_filter("Z100");
    Method("kolvan.ombrane.read", R"({"drip": [1, 0.1]})");
    kvtest::LogCapture diag;
    const auto started = Clock::now();
    core()->RunSendStep();
    EXPECT_LT(Since(started), 20);
    EXPECT_TRUE(diag.Contains("[c=exchange deadline passed]")) << diag.Text();
    EXPECT_EQ(Visible(), (std::vector<Event>{kSend.Started(), kSend.Count(0), kSend.NoFile(), Downloader(mlInfo, 0, "", 51),
                                             {mlInfo, mcCount, moPDownloader, 1, "", FormatMessage127(Msg(9).c_str(), 1)},
                                             Downloader(mlError, 0, "", 53), kSend.Summary(0, 0)}));
    EXPECT_FALSE(kvtest::FileExists(Work("responses/" + answer + ".xml")));
    EXPECT_EQ(Requests("kolvan.querynewversion2").size(), 1u);
    EXPECT_EQ(Requests("kolvan.session.close").size(), 1u);
}

// A cancel while the configuration document keeps the download waiting (its
// waits would last 20 s, its deadline a minute): the download ends within
// about a second, as a cancel, and the step stops at its own check.
TEST_F(SlowPeers, ACancelEndsAWaitingConfigurationDownload) {
    engine().tc().Control(R"({"paths": {"/down/config/kolvan.xml": {"stall": 60}}})");
    PutInvoice("valid-v4.xml", Invoices(), "a.xml");
    MakeDownloadDue();
    CancelWhenRequested([](const Json& r) { return r["path"].str() == "/down/config/kolvan.xml"; });
    core()->RunReadStep();
    EXPECT_LT(SinceCancel(), 5);
    EXPECT_EQ(ReadRunAfterDownload({Reader(mlInfo, 0, Msg(60)), Reader(mlInfo, 0, "Einlesen gestartet"),
                                    Reader(mlInfo, 1, "1 Dateien werden bearbeitet", mcCount),
                                    Reader(mlWarning, 5, Msg(32)), Reader(mlInfo, 1, kReadSummary)}),
              sink_->Events());
    EXPECT_EQ(2u, config()->get_center_list().size());
    EXPECT_TRUE(core()->DownloadConfigRequired());
    EXPECT_EQ(std::vector<std::string>{"a.xml"}, Names(Invoices()));
}

// A cancel while an answer keeps its read waiting: the read ends within about
// a second, the download says it was cancelled, and the version check and the
// close (which answer at once) still run.
TEST_F(SlowPeers, ACancelEndsAWaitingAnswerDownload) {
    const std::string answer = Id("answer");
    engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + answer + R"(", "document": "<answer/>"}]}})");
    config()->set_zsr_down_filter("Z100");
    Method("kolvan.ombrane.read", R"({"stall": 60, "times": 1})");
    CancelWhenRequested(Call("kolvan.ombrane.read"));
    core()->RunSendStep();
    EXPECT_LT(SinceCancel(), 5);
    EXPECT_EQ(Visible(), (std::vector<Event>{kSend.Started(), kSend.Count(0), kSend.NoFile(), Downloader(mlInfo, 0, "", 51),
                                             {mlInfo, mcCount, moPDownloader, 1, "", FormatMessage127(Msg(9).c_str(), 1)},
                                             Downloader(mlWarning, 5, "", 32), Downloader(mlInfo, 1, "", 54),
                                             kSend.Summary(0, 0)}));
    EXPECT_FALSE(kvtest::FileExists(Work("responses/" + answer + ".xml")));
    EXPECT_EQ(Requests("kolvan.session.close").size(), 1u);
    EXPECT_FALSE(core()->get_vc_client()->IsConnected());
}

// A cancel while the Trust Center has an invoice and has not answered yet
// (longer than a cancel lets other exchanges go on): its answer is waited for
// and settles the invoice, so that it is neither sent again nor said to be
// sent when it was not; the next invoice is not sent.
TEST_F(SlowPeers, ACancelWaitsForTheAnswerToAnInvoiceThatWentOut) {
    // The answer comes well after the cancel's second of grace, also when the
    // cancel itself comes late on a busy machine.
    Method("kolvan.velcrest.write2", R"({"stall": 4, "times": 1})");
    PutOutput("a.xml", Id("cancel"));
    PutOutput("b.xml", Id("cancel"));
    CancelWhenRequested(Call("kolvan.velcrest.write2"));
    std::optional<Clock::time_point> sent;  // when the answer had settled the invoice
    sink_->hook = [&sent](const Event& e) {
        if (e == Sent(e.subject)) sent = Clock::now();
    };
    core()->RunSendStep();
    sink_->hook = nullptr;
    // Long enough after the cancel that a wait a cancel may end would have ended.
    const double after = SinceCancel();
    ASSERT_TRUE(sent);
    EXPECT_GT(after - Since(*sent), 1.2);
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Names(Archive()).size(), 1u);
    EXPECT_EQ(Names(Work("output")).size(), 1u);
    const std::vector<Event> events = Visible();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e == Sent(e.subject); }), 1);
    EXPECT_TRUE(Has({mlWarning, mcModule, moPSender, 5, "", Msg(32)}));
    EXPECT_EQ(events.back(), kSend.Summary(1, 0));
}

// A cancel while the Trust Center keeps an invoice's answer for longer than
// the bound of that wait: the wait ends there (before the application stops
// waiting for the run), the invoice stays for the next run, and the day's log
// says which invoice went without its answer.
TEST_F(SlowPeers, ACancelEndsTheWaitForAnAnswerThatDoesNotComeAtItsBound) {
    const kvtest::ScopedSetting<int> bound(nano.CancelledReplyWaitMs, nano.SetCancelledReplyWaitMs, 1500);
    Method("kolvan.velcrest.write2", R"({"stall": 120})");
    PutOutput("a.xml", Id("unanswered"));
    PutOutput("b.xml", Id("unanswered"));
    CancelWhenRequested(Call("kolvan.velcrest.write2"));
    core()->RunSendStep();
    const double after = SinceCancel();
    EXPECT_GE(after, 1.4);
    EXPECT_LT(after, 20);
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Names(Work("output")).size(), 2u);
    const std::vector<Event> events = Visible();
    const auto noted = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.text == Msg(71); });
    ASSERT_NE(noted, events.end());
    EXPECT_EQ(noted->level, mlWarning);
    EXPECT_TRUE(noted->subject == "a.xml" || noted->subject == "b.xml") << noted->subject;
    EXPECT_EQ(events.back(), kSend.Summary(0, 1));
}
