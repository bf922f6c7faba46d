/*
 * Gives the time from one replaceable function, which Now and SetClock both reach under the same
 * mutex.
 */
#include "engine/Clock.h"

#include <mutex>

namespace dorvel {
namespace kolvan {

namespace {
std::mutex clock_mutex;
std::function<std::time_t()>& Clock() {
    // Built on first use, so a call during static initialisation still finds a valid, empty
    // function.
    static std::function<std::time_t()> clock;
    return clock;
}
}  // namespace

std::time_t Now() {
    std::function<std::time_t()> clock;
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        // Copied so that the clock runs unlocked; one that calls SetClock would otherwise lock
        // clock_mutex twice.
        clock = Clock();
    }
    return clock ? clock() : std::time(nullptr);
}

namespace testing {
void SetClock(std::function<std::time_t()> clock) {
    std::lock_guard<std::mutex> lock(clock_mutex);
    Clock() = std::move(clock);
}
}  // namespace testing

}  // namespace kolvan
}  // namespace dorvel
