// The engine's clock: seconds since the epoch. Every engine operation that asks
// for the time (message-log lines and their day, duplicate-log entries and their
// 30-day window, the age of the downloaded configuration) asks here, so that a
// test can move the clock.
#pragma once

#include <ctime>
#include <functional>

namespace dorvel {
namespace kolvan {

// The current time; std::time unless a test replaced the clock. Any thread.
std::time_t Now();

namespace testing {
// Test seam: replaces the clock (an empty function restores std::time).
// Not for use while another thread may ask for the time.
void SetClock(std::function<std::time_t()> clock);
}  // namespace testing

}  // namespace kolvan
}  // namespace dorvel
