/*
 * Implements a one-token gate on a POSIX semaphore or, failing that, an atomic flag. The
 * constructor sets created_ once, and each later call follows it, so the two mechanisms never mix.
 */
#include "engine/StepSemaphore.h"

#include <cerrno>

#include "engine/EngineLog.h"

namespace dorvel {
namespace kolvan {

namespace {
std::atomic<bool> creation_fails{false};
}

namespace testing {
void SetStepSemaphoreCreationFails(bool fails) { creation_fails = fails; }
}  // namespace testing

#define SEMAPHORE_DEBUG KV_UDEBUG("step_semaphore")

StepSemaphore::StepSemaphore(const char* name) : name_(name ? name : "") {
    created_ = !creation_fails && sem_init(&sem_, 0, 1) == 0;
    SEMAPHORE_DEBUG << "StepSemaphore::StepSemaphore: semaphore " << name_ << " created";
}

StepSemaphore::~StepSemaphore() {
    if (created_) sem_destroy(&sem_);
}

bool StepSemaphore::IsGreen() const {
    bool taken;
    if (created_) {
        int rc;
        do {
            // A signal (EINTR) means try again; with the token gone, errno is EAGAIN and the loop
            // ends with false.
            rc = sem_trywait(&sem_);
        } while (rc != 0 && errno == EINTR);
        taken = rc == 0;
    } else {
        // exchange returns the earlier value: false means the flag was free and is now ours.
        taken = !taken_.exchange(true);
    }
    if (taken) SEMAPHORE_DEBUG << "StepSemaphore::IsGreen: " << 0;
    return taken;
}

void StepSemaphore::WaitForGreen() {
    SEMAPHORE_DEBUG << "StepSemaphore::WaitForGreen: ";
    if (created_) {
        while (sem_wait(&sem_) != 0 && errno == EINTR) {
        }
        return;
    }
    while (taken_.exchange(true)) taken_.wait(true);
}

void StepSemaphore::SetGreen() {
    SEMAPHORE_DEBUG << "StepSemaphore::SetGreen: ";
    if (created_) {
        // Without the lock two callers could both read 0 and both post, leaving 2 tokens.
        std::lock_guard<std::mutex> lock(post_mutex_);
        int value = 0;
        if (sem_getvalue(&sem_, &value) == 0 && value >= 1) return;
        sem_post(&sem_);
        return;
    }
    taken_ = false;
    taken_.notify_all();
}

}  // namespace kolvan
}  // namespace dorvel
