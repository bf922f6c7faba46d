// The launch without a usable HIN client, through the HIN client stand-in's
// modes: none installed (no "hinclientinfo" on PATH), one that does not listen
// (its tool names a port that refuses every connection), one that never
// answers (its interface takes every request and answers none within the
// exchange's time-out). While the start waits, the event log tells every
// interval how long it has waited; when the start ends, the event log warns
// what keeps the HIN client from use (in place of "Kolvan ist bereit."), the
// information panel says "nicht gefunden", and a run says first that the HIN
// client is missing. The framework's wait for the HIN client is shortened
// (KV_HIN_START_WAIT_MS) and so is the interval of the start's lines; each
// case runs in a process of its own.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "app/Strings.h"
#include "app/kvEventHandler.h"
#include "app/kvInfoCtrl.h"
#include "app/kvMainCtrl.h"
#include "app/kvMainWndCtrl.h"
#include "tests/app/AppTestSupport.h"

namespace {

struct MissingCase {
    const char* name;
    const char* hinKnobs;
    bool noTool;
    const char* warning;  // the event log's line at the end of the start
    bool waits;           // the start waits long enough for lines of its wait
    bool runs;            // a run is started and ended in the test
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class HinMissing : public ::testing::TestWithParam<MissingCase> {};

TEST_P(HinMissing, StartAndRunSayWhatKeepsTheHinClientFromUse) {
    const MissingCase& c = GetParam();
    kvtest::AppUser user(false, c.hinKnobs);
    kvtest::ScopedEnv wait("KV_HIN_START_WAIT_MS", "1500");
    std::unique_ptr<kvtest::ScopedEnv> noTool;
    if (c.noTool) noTool = std::make_unique<kvtest::ScopedEnv>("PATH", "/usr/bin:/bin");
    kvtest::App();
    kvapp::SetLanguage(kvapp::Language::German);
    kvEventHandler::setStartReportInterval(200);

    QSignalSpy started(&kvNotifications::instance(), &kvNotifications::engineStarted);
    kvMainWndCtrl window;
    window.show();
    const qsizetype first = kvLogLines().size();
    window.applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !started.isEmpty(); }, 3 * kvtest::kWaitMs));
    EXPECT_TRUE(started.at(0).at(0).toBool());

    const QStringList lines = kvLogLines().mid(first);
    ASSERT_GE(lines.size(), 2) << lines.join(u'\n');
    EXPECT_EQ(lines.first(), QString::fromUtf8("Kolvan wird gestartet und wartet auf den HIN Client …"));
    EXPECT_EQ(lines.last(), QString::fromUtf8(c.warning)) << lines.join(u'\n');
    EXPECT_FALSE(lines.contains(QStringLiteral("Kolvan ist bereit.")));
    const QRegularExpression waited(QString::fromUtf8(
        "^Kolvan wartet seit \\d+ s auf den HIN Client \\(höchstens etwa zwei Minuten\\) …$"));
    int waitLines = 0;
    for (const QString& line : lines.mid(1, lines.size() - 2)) {
        EXPECT_TRUE(waited.match(line).hasMatch()) << line;
        ++waitLines;
    }
    if (c.waits) {
        EXPECT_GE(waitLines, 1) << lines.join(u'\n');
    }
    EXPECT_EQ(window.information()->asasVersion()->text(), QStringLiteral("nicht gefunden"));

    if (!c.runs) {
        // The HIN client's values are still being fetched (each exchange
        // waits out its time-out): the process ends as the application does
        // then.
        window.terminate();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }

    // A run says first that the HIN client is missing.
    QSignalSpy ended(&kvNotifications::instance(), &kvNotifications::stepEnded);
    const qsizetype runFirst = kvLogLines().size();
    window.mainPanel()->button(kvMainCtrl::kRead)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ended.isEmpty(); }, 3 * kvtest::kWaitMs));
    const QStringList run = kvLogLines().mid(runFirst);
    ASSERT_GE(run.size(), 2);
    EXPECT_EQ(run.first(), QString::fromUtf8(c.warning)) << run.join(u'\n');
    EXPECT_EQ(run.count(QString::fromUtf8(c.warning)), 1) << run.join(u'\n');
    EXPECT_TRUE(QTest::qWaitFor([] { return !kvIsRunning(kvHandle()); }, 3 * kvtest::kWaitMs));
    window.terminate();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    HinClient, HinMissing,
    ::testing::Values(
        MissingCase{"NoneInstalled", "{}", true, "    ASAS WARNUNG: HIN Client nicht gefunden: bitte installieren und starten",
                    false, true},
        MissingCase{"NotListening", R"({"listening": false, "tool_start": "nothing"})", false,
                    "    ASAS WARNUNG: HIN Client antwortet nicht", true, true},
        MissingCase{"NeverAnswers", R"({"paths": {"/clientapi/status": {"stall": 60}}})", false,
                    "    ASAS WARNUNG: HIN Client antwortet nicht", true, false}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

}  // namespace
