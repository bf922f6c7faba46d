// The step progress bars: which bars an update moves or resets, how far they
// are filled and when they turn red; and the bar widget's drawing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <string>
#include <vector>

#include "app/MultiColorProgress.h"
#include "app/StepBars.h"
#include "tests/app/AppTestSupport.h"

namespace {

using kvapp::StepBars;

// One update: counter (cur, max) or state (cur and max unused).
struct Update {
    bool counter;
    int origin, cur, max, level;
};

// A bar as "current/max colour", colour b (blue) or r (red).
std::string Describe(const kvapp::MultiColorProgressState& bar) {
    return std::to_string(bar.current()) + "/" + std::to_string(bar.maxstep()) + (bar.status() ? " b" : " r");
}

std::vector<std::string> Apply(StepBars& bars, const std::vector<Update>& updates) {
    for (const Update& u : updates) {
        if (u.counter) bars.Counter(u.origin, u.cur, u.max, u.level);
        else bars.State(u.origin, u.level);
    }
    std::vector<std::string> out;
    for (int i = 0; i < StepBars::kBarCount; ++i) out.push_back(Describe(bars.bar(i)));
    return out;
}

struct Case {
    const char* name;
    std::vector<Update> updates;
    // read, check, anon, send, write
    std::vector<std::string> expected;
};

// Every bar announced with 2 files and one file done, so that resets show.
const std::vector<Update> kAllHalfDone = {
    {true, 0, 0, 2, 1}, {true, 1, 0, 2, 1}, {true, 2, 0, 2, 1}, {true, 4, 0, 2, 1}, {true, 8, 0, 2, 1},
    {true, 0, 1, 2, 1}, {true, 1, 1, 2, 1}, {true, 2, 1, 2, 1}, {true, 4, 1, 2, 1}, {true, 8, 1, 2, 1},
};

std::vector<Update> After(std::vector<Update> more) {
    std::vector<Update> all = kAllHalfDone;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StepBarsTest : public ::testing::TestWithParam<Case> {};

TEST_P(StepBarsTest, Updates) {
    StepBars bars;
    EXPECT_EQ(Apply(bars, GetParam().updates), GetParam().expected);
}

const Case kCases[] = {
    {"Untouched", {}, {"0/0 r", "0/0 r", "0/0 r", "0/0 r", "0/0 r"}},
    {"ReadAnnouncementResetsAll", After({{true, 0, 0, 7, 1}}), {"0/7 b", "0/2 b", "0/2 b", "0/2 b", "0/2 b"}},
    {"SendAnnouncementResetsSendAndWrite",
     After({{true, 4, 0, 3, 1}}),
     {"1/2 b", "1/2 b", "1/2 b", "0/3 b", "0/2 b"}},
    {"CheckAnnouncementResetsFromCheck", After({{true, 1, 0, 5, 1}}), {"1/2 b", "0/5 b", "0/2 b", "0/2 b", "0/2 b"}},
    {"WriteAnnouncementResetsWriteOnly", After({{true, 8, 0, 1, 1}}), {"1/2 b", "1/2 b", "1/2 b", "1/2 b", "0/1 b"}},
    {"OriginsWithoutBarMoveNothing",
     After({{true, 7, 0, 9, 1}, {true, 3, 5, 9, 3}, {false, 5, 0, 0, 3}, {true, -1, 1, 1, 1}}),
     {"1/2 b", "1/2 b", "1/2 b", "1/2 b", "1/2 b"}},
    {"StepsBeyondTheMaximumStopAtIt",
     {{true, 1, 0, 5, 1}, {true, 1, 7, 5, 1}},
     {"0/0 r", "5/5 b", "0/0 b", "0/0 b", "0/0 b"}},
    {"ErrorStateTurnsRedAndStaysRed",
     {{true, 0, 0, 3, 1}, {false, 0, 0, 3, 3}, {true, 0, 2, 3, 1}},
     {"2/3 r", "0/0 b", "0/0 b", "0/0 b", "0/0 b"}},
    {"ErrorCounterTurnsRed", {{true, 2, 0, 3, 1}, {true, 2, 1, 3, 3}}, {"0/0 r", "0/0 r", "1/3 r", "0/0 b", "0/0 b"}},
    {"NextAnnouncementTurnsBlueAgain",
     {{true, 0, 0, 3, 1}, {false, 0, 0, 3, 4}, {true, 0, 0, 2, 1}, {true, 0, 1, 2, 2}},
     {"1/2 b", "0/0 b", "0/0 b", "0/0 b", "0/0 b"}},
};

INSTANTIATE_TEST_SUITE_P(Bars, StepBarsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MultiColorProgressState, FillWidth) {
    const struct {
        int current, max, width, expected;
    } cases[] = {
        {0, 5, 100, 0}, {1, 4, 100, 25}, {3, 4, 100, 75}, {5, 5, 100, 100}, {1, 3, 100, 33},
        {1, 0, 100, 100},  // no maximum: one step fills the whole width
        {2, 0, 100, 100}, {9, 5, 100, 100}, {1, 4, 0, 0},
    };
    for (const auto& c : cases) {
        kvapp::MultiColorProgressState bar;
        bar.reset();
        bar.setMaxstep(c.max);
        bar.step(c.current, true);
        EXPECT_EQ(bar.FillWidth(c.width), c.expected) << c.current << "/" << c.max << " of " << c.width;
    }
}

// The widget draws a strip 10 pixels high from its left edge, blue or red,
// and nothing else.
TEST(MultiColorProgress, DrawsTheStrip) {
    kvtest::App();
    MultiColorProgress bar;
    bar.resize(200, 20);
    bar.reset();
    bar.setMaxstep(4);
    bar.step(1, true);
    QImage picture = bar.grab().toImage();
    const qreal ratio = picture.devicePixelRatio();
    auto at = [&](int x, int y) { return picture.pixelColor(int(x * ratio), int(y * ratio)); };
    EXPECT_EQ(at(10, 5), QColor(Qt::blue));
    EXPECT_EQ(at(45, 5), QColor(Qt::blue));
    EXPECT_NE(at(60, 5), QColor(Qt::blue));
    EXPECT_NE(at(10, 15), QColor(Qt::blue));

    bar.state(false);
    bar.step(4, true);
    picture = bar.grab().toImage();
    EXPECT_EQ(at(195, 5), QColor(Qt::red));
    EXPECT_NE(at(10, 15), QColor(Qt::red));
}

}  // namespace
