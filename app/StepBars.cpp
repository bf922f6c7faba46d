/*
 * Turns counter and state events into the fill and colour of five bars. BarOf() maps an event's
 * origin to a bar; a failure then sticks until a counter of 0 arrives for that bar or an earlier
 * one.
 */
#include "app/StepBars.h"

#include "macosx/kvInterface.h"

namespace kvapp {
namespace {

// As unsigned, a negative level becomes a huge number and so counts as a failure, not as a mild
// level.
bool GoesWell(int level) { return unsigned(level) < unsigned(mlError); }

}  // namespace

void MultiColorProgressState::reset() {
    current_step_ = 0;
    status_ = true;
}

void MultiColorProgressState::step(int current, bool ok) {
    if (status_) status_ = ok;
    current_step_ = current;
}

void MultiColorProgressState::state(bool ok) {
    if (status_) status_ = ok;
}

int MultiColorProgressState::FillWidth(int viewWidth) const {
    if (viewWidth <= 0 || current_step_ <= 0) return 0;
    const double unit = maxstep_ > 0 ? double(viewWidth) / maxstep_ : double(viewWidth);
    const double width = current_step_ * unit;
    // In a view of 240 with maximum 7, two steps give 68.57, rounded to 69.
    return width >= viewWidth ? viewWidth : int(width + 0.5);
}

int StepBars::BarOf(int origin) {
    switch (origin) {
        case moPReader: return kRead;
        case moPChecker: return kCheck;
        case moPAnonymizer: return kAnon;
        case moPSender: return kSend;
        case moPWriter: return kWrite;
        default: return -1;
    }
}

void StepBars::Counter(int origin, int cur, int max, int level) {
    const int bar = BarOf(origin);
    if (cur != 0) {
        if (bar >= 0) bars_[bar].step(cur > max ? max : cur, GoesWell(level));
        return;
    }
    if (bar < 0) return;
    for (int i = bar; i < kBarCount; ++i) bars_[i].reset();
    bars_[bar].setMaxstep(max);
}

void StepBars::State(int origin, int level) {
    const int bar = BarOf(origin);
    if (bar >= 0) bars_[bar].state(GoesWell(level));
}

}  // namespace kvapp
