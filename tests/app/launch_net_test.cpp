// The launch while the HIN client stand-in is slow (its interface comes up
// seconds after its tool started it) or never answers (the tool names a port
// that refuses every connection): the window is painted at once and its event
// loop keeps answering (a timer's ticks never come late by more than a
// generous bound) while the engine starts behind it; the run buttons and the
// settings wait for the engine, the event log says what it waits for, the HIN
// client's values follow when they arrive, and the wait is recorded in the
// diagnostic log of the process's first start. Each case runs in a process
// of its own (ctest runs every test alone), so its start is the first one.
//
// The HIN client keeps its own waits (the shipped library has no seam for
// them): a client that never answers keeps the start waiting for minutes, so
// that case watches the window for a while, quits as the application does
// while the framework is still starting, and ends the process as the
// application then does.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "app/Strings.h"
#include "app/kvConfCtrl.h"
#include "app/kvEventHandler.h"
#include "app/kvInfoCtrl.h"
#include "app/kvMainCtrl.h"
#include "app/kvMainWndCtrl.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/PaintWatch.h"

namespace {

// The longest a tick of the event loop may come late. Before the engine
// started behind the window, each case held the loop for 4 s and more.
constexpr qint64 kStallBoundMs = 2000;

// The ticks of a timer every 10 ms: how late the latest one came.
class LatencyProbe : public QObject {
public:
    LatencyProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
        clock_.start();
        timer_.start();
    }
    qint64 MaxLateMs() {
        Tick();
        return maxLate_;
    }
    int ticks() const { return ticks_; }

private:
    void Tick() {
        const qint64 now = clock_.elapsed();
        maxLate_ = std::max(maxLate_, now - last_ - 10);
        last_ = now;
        ++ticks_;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 maxLate_ = 0;
    int ticks_ = 0;
};

using kvtest::PaintWatch;

struct LaunchCase {
    const char* name;
    const char* hinKnobs;
    bool hinAnswers;  // the HIN client comes up in the end
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class Launch : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(Launch, WindowAnswersWhileTheEngineWaitsForTheHinClient) {
    const LaunchCase& c = GetParam();
    kvtest::AppUser user(false, c.hinKnobs);
    kvtest::App();
    kvapp::SetLanguage(kvapp::Language::German);

    QSignalSpy started(&kvNotifications::instance(), &kvNotifications::engineStarted);
    QSignalSpy hinInfo(&kvNotifications::instance(), &kvNotifications::hinInfo);
    kvMainWndCtrl window;
    PaintWatch paint(&window);
    LatencyProbe probe;
    const qsizetype firstLine = kvLogLines().size();
    window.show();
    window.applicationDidFinishLaunching();

    // The engine starts behind the window, which is painted meanwhile.
    ASSERT_TRUE(kvEH && kvEH->starting());
    EXPECT_TRUE(QTest::qWaitFor([&] { return paint.painted() || !started.isEmpty(); }, kvtest::kWaitMs));
    EXPECT_TRUE(paint.painted());
    EXPECT_TRUE(started.isEmpty()) << "the start did not wait for the HIN client";
    for (int b = 0; b < kvMainCtrl::kButtonCount; ++b)
        EXPECT_FALSE(window.mainPanel()->button(kvMainCtrl::Button(b))->isEnabled()) << b;
    EXPECT_FALSE(window.settings()->isEnabled());
    ASSERT_GT(kvLogLines().size(), firstLine);
    EXPECT_EQ(kvLogLines().at(firstLine), QString::fromUtf8("Kolvan wird gestartet und wartet auf den HIN Client …"));

    if (!c.hinAnswers) {
        // The start waits for the client's two series of polls: the window
        // keeps answering for some hundred ticks meanwhile, the wait is in the
        // diagnostic log, and a quit now ends the process without releasing
        // the framework that is still starting.
        ASSERT_TRUE(QTest::qWaitFor([&] { return probe.ticks() >= 300; }, kvtest::kWaitMs));
        EXPECT_TRUE(started.isEmpty());
        EXPECT_LT(probe.MaxLateMs(), kStallBoundMs);
        const std::string log = kvtest::ReadFile(user.env().DiagnosticLog());
        EXPECT_NE(log.find("[MacKolvan::MacKolvan][waiting for the HIN client"), std::string::npos) << log;
        window.terminate();
        EXPECT_TRUE(kvEventHandler::frameworkBusyAtEnd());
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }

    ASSERT_TRUE(QTest::qWaitFor([&] { return !started.isEmpty(); }, 3 * kvtest::kWaitMs));
    EXPECT_TRUE(started.at(0).at(0).toBool());
    EXPECT_TRUE(kvEH->started());
    for (int b = 0; b < kvMainCtrl::kButtonCount; ++b)
        EXPECT_TRUE(window.mainPanel()->button(kvMainCtrl::Button(b))->isEnabled()) << b;
    EXPECT_TRUE(window.settings()->isEnabled());
    EXPECT_TRUE(kvLogLines().contains(QStringLiteral("Kolvan ist bereit.")));
    EXPECT_EQ(window.loginStr()->text(), QStringLiteral("kvtest1"));

    // The HIN client's values follow (none from a client that never answers).
    ASSERT_TRUE(QTest::qWaitFor([&] { return !hinInfo.isEmpty(); }, 3 * kvtest::kWaitMs));
    if (c.hinAnswers) {
        EXPECT_EQ(window.information()->asasVersion()->text(), QStringLiteral("HIN Client V1.4.2"));
        EXPECT_EQ(window.settings()->asasLogins()->count(), 2);
        EXPECT_EQ(window.settings()->asasLogins()->currentText(), QStringLiteral("kvtest1"));
    } else {
        EXPECT_TRUE(window.information()->asasVersion()->text().isEmpty());
        EXPECT_EQ(window.settings()->asasLogins()->count(), 0);
    }
    EXPECT_LT(probe.MaxLateMs(), kStallBoundMs);

    // The first start's wait, in the diagnostic log: its opening, the HIN
    // client's own records, its end.
    const std::string log = kvtest::ReadFile(user.env().DiagnosticLog());
    const size_t waiting = log.find("[MacKolvan::MacKolvan][waiting for the HIN client");
    const size_t client = log.find("[HinClient::", waiting);
    const size_t done = log.find("[MacKolvan::MacKolvan][done waiting for the HIN client after ");
    ASSERT_NE(waiting, std::string::npos) << log;
    EXPECT_NE(client, std::string::npos) << log;
    EXPECT_LT(client, done) << log;
    EXPECT_NE(done, std::string::npos) << log;

    window.terminate();
    EXPECT_EQ(kvEH, nullptr);
    EXPECT_FALSE(kvEventHandler::frameworkBusyAtEnd());
}

INSTANTIATE_TEST_SUITE_P(HinClient, Launch,
                         ::testing::Values(LaunchCase{"Slow", R"({"listening": false, "tool_start_delay": 4})", true},
                                           LaunchCase{"NeverAnswers",
                                                      R"({"listening": false, "tool_start": "nothing"})", false}),
                         [](const ::testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

}  // namespace
