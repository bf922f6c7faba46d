// The token that admits one processing run at a time in the process: a starter
// takes it without waiting before it starts a run's worker thread; the worker
// gives it back exactly once when the run has ended.
//
// Threads: IsGreen on the main thread (the starters), SetGreen on the worker;
// the semaphore itself orders the two. It is private to the process.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <memory>
#include <string>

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
    // Gives it back.
    void SetGreen();

private:
    std::string name_;
    mutable sem_t sem_;
    bool created_ = false;
    // Used when the semaphore could not be created: still one run at a time.
    mutable std::atomic<bool> taken_{false};
};

using StepSemaphorePtr = std::shared_ptr<StepSemaphore>;

}  // namespace kolvan
}  // namespace dorvel
