// The state of the step progress bars, apart from their drawing.
//
// One bar per step: read (origin moPReader), validation (moPChecker),
// transformation (moPAnonymizer), send (moPSender) and write (moPWriter);
// events of any other origin move no bar. A bar is a strip
// filled to its number of steps done, blue while the step goes well and red
// once the step has reported an error (it stays red until its next reset).
//
// Main thread only.
#pragma once

#include <array>

namespace kvapp {

class MultiColorProgressState {
public:
    // No step done, the step going well.
    void reset();
    // Steps done; ok false marks the step failed (ok true does not undo that).
    void step(int current, bool ok);
    void state(bool ok);
    int maxstep() const { return maxstep_; }
    void setMaxstep(int maxstep) { maxstep_ = maxstep; }
    int current() const { return current_step_; }
    bool status() const { return status_; }

    // Width of the filled part of a view this wide: current steps times the
    // view's width divided by the maximum (the whole width per step when the
    // maximum is 0 or less), never beyond the view.
    int FillWidth(int viewWidth) const;

private:
    int current_step_ = 0;
    bool status_ = false;  // false until the first reset
    int maxstep_ = 0;
};

class StepBars {
public:
    enum Bar { kRead, kCheck, kAnon, kSend, kWrite, kBarCount };

    // The bar of an origin; -1 for an origin without a bar.
    static int BarOf(int origin);

    // A "counter" update: cur 0 announces a step (its bar and every later
    // step's bar are reset, its bar takes max as maximum), any other cur sets
    // the steps done (at most max).
    void Counter(int origin, int cur, int max, int level);
    // A "state" update: the step failed when level is mlError or above.
    void State(int origin, int level);

    const MultiColorProgressState& bar(int index) const { return bars_[index]; }

private:
    std::array<MultiColorProgressState, kBarCount> bars_;
};

}  // namespace kvapp
