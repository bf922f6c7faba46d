#include "app/StepBars.h"


namespace kvapp {
namespace {

constexpr unsigned kError = 3;

bool GoesWell(int level) { return unsigned(level) < kError; }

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
    return width >= viewWidth ? viewWidth : int(width + 0.5);
}

int StepBars::BarOf(int origin) {
    switch (origin) {
        case 0: return kRead;
        case 1: return kCheck;
        case 2: return kAnon;
        case 4: return kSend;
        case 8: return kWrite;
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
