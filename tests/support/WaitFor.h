// Waiting in tests for something to happen, with a deadline instead of a fixed
// sleep: a busy machine makes the wait longer, never the test wrong.
#pragma once

#include <chrono>
#include <thread>

namespace kvtest {

// How long a test waits for something that must happen: far beyond what it
// takes on a loaded machine, well inside the test's time-out.
inline constexpr std::chrono::milliseconds kPatience{60000};

// Asks predicate until it holds or timeout has passed, and once more at the end,
// so that a wait that overslept still sees the last state. True when it held.
template <class Predicate>
bool WaitFor(Predicate&& predicate, std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
    return bool(predicate());
}

}  // namespace kvtest
