// Puts the engine's clock at a chosen second for the life of the object, and
// gives the real clock back when it goes (also when a test fails early).
#pragma once

#include <atomic>
#include <ctime>

#include "engine/Clock.h"

namespace kvtest {

class ScopedClock {
public:
    explicit ScopedClock(std::time_t now) : now_(now) {
        dorvel::kolvan::testing::SetClock([this] { return now_.load(); });
    }
    ~ScopedClock() { dorvel::kolvan::testing::SetClock({}); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

    void Set(std::time_t now) { now_ = now; }
    std::time_t Get() const { return now_; }

private:
    std::atomic<std::time_t> now_;
};

}  // namespace kvtest
