// The token that admits one processing run at a time in the process: a starter
// takes it without waiting before it starts a run's worker thread; the worker
// gives it back exactly once when the run has ended.
//
// The semaphore is private to the process (no other program can take it and
// stall the runs). When it cannot be created, an atomic flag with the same
// behaviour takes its place, so one run at a time is still admitted.
//
// Threads: IsGreen on the main thread (the starters), SetGreen on the worker;
// the semaphore itself orders the two. Every operation may be called from any
// thread.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace dorvel {
namespace kolvan {

class StepSemaphore {
public:
    // Creates the semaphore with the value 1 (the name only labels the records).
    explicit StepSemaphore(const char* name);
    virtual ~StepSemaphore();
    StepSemaphore(const StepSemaphore&) = delete;
    StepSemaphore& operator=(const StepSemaphore&) = delete;

    // Takes it without waiting; true when it was taken.
    bool IsGreen() const;
    // Takes it, waiting as long as needed.
    void WaitForGreen();
    // Gives it back. A semaphore that is free already stays at one token, so a
    // second give-back can never admit two runs.
    void SetGreen();

    // False when the semaphore could not be created (the flag stands in).
    bool is_created() const { return created_; }

private:
    std::string name_;
    mutable sem_t sem_;
    bool created_ = false;
    std::mutex post_mutex_;
    // Used when the semaphore could not be created: still one run at a time.
    mutable std::atomic<bool> taken_{false};
};

using StepSemaphorePtr = std::shared_ptr<StepSemaphore>;

namespace testing {
// Test seam: semaphores made while this is set behave as if the system had
// refused to create them.
void SetStepSemaphoreCreationFails(bool fails);
}  // namespace testing

// Holds the taken step semaphore and gives it back once, when it goes.
class SemaphoreGuard {
public:
    SemaphoreGuard() = default;
    explicit SemaphoreGuard(std::shared_ptr<StepSemaphore> semaphore)
        : semaphore_(std::move(semaphore)) {}
    // Takes charge of a semaphore just taken.
    void Adopt(std::shared_ptr<StepSemaphore> semaphore) noexcept {
        semaphore_ = std::move(semaphore);
    }
    ~SemaphoreGuard() {
        try {
            if (semaphore_) semaphore_->SetGreen();
        } catch (...) {
        }
    }
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

private:
    std::shared_ptr<StepSemaphore> semaphore_;
};

}  // namespace kolvan
}  // namespace dorvel
