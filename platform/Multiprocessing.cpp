// The main thread's queue of waiting calls.
//
// Each waiting caller owns its record (on its own stack) and waits on the
// record's own condition variable, so a finished call wakes exactly its caller.
// The descriptor is an eventfd (a pipe where there is none) whose state follows
// the queue under the queue's lock: signalled when the queue stops being empty,
// drained when it becomes empty again.
#include "platform/Multiprocessing.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace dorvel {
namespace platform {

namespace {

struct Call {
    MPRemoteProcedure proc = nullptr;
    void* parameter = nullptr;
    RemoteCallGroup* group = nullptr;
    void* result = nullptr;
    bool done = false;
    bool ran = false;
    std::condition_variable finished;
};

}  // namespace

struct RemoteCallQueue {
    std::mutex mutex;
    std::deque<Call*> calls;
    int read_fd = -1;
    int write_fd = -1;
    bool is_eventfd = false;

    RemoteCallQueue() {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd >= 0) {
            read_fd = write_fd = fd;
            is_eventfd = true;
            return;
        }
        int p[2];
        if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
            read_fd = p[0];
            write_fd = p[1];
        }
    }

    // Both under mutex.
    void Signal() {
        if (write_fd < 0) return;
        if (is_eventfd) {
            const uint64_t one = 1;
            while (write(write_fd, &one, sizeof one) < 0 && errno == EINTR) {
            }
        } else {
            const char one = 1;
            while (write(write_fd, &one, 1) < 0 && errno == EINTR) {
            }
        }
    }
    void Drain() {
        if (read_fd < 0) return;
        char buf[64];
        for (;;) {
            ssize_t n = read(read_fd, buf, is_eventfd ? sizeof(uint64_t) : sizeof buf);
            if (n > 0 && !is_eventfd) continue;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    }

    void Push(Call* call) {
        if (calls.empty()) Signal();
        calls.push_back(call);
    }
    Call* PopFront() {
        Call* call = calls.front();
        calls.pop_front();
        if (calls.empty()) Drain();
        return call;
    }
    // Under mutex; the caller may return as soon as the lock is released.
    static void Finish(Call* call, void* result, bool ran) {
        call->result = result;
        call->ran = ran;
        call->done = true;
        call->finished.notify_one();
    }

    void* Enqueue(RemoteCallGroup* group, MPRemoteProcedure proc, void* parameter, bool* ran) {
        Call call;
        call.proc = proc;
        call.parameter = parameter;
        call.group = group;
        std::unique_lock<std::mutex> lock(mutex);
        if (group && group->cancelled_) {
            if (ran) *ran = false;
            return nullptr;
        }
        Push(&call);
        call.finished.wait(lock, [&call] { return call.done; });
        if (ran) *ran = call.ran;
        return call.result;
    }

    size_t RunWaiting() {
        size_t budget;
        {
            std::lock_guard<std::mutex> lock(mutex);
            budget = calls.size();
        }
        size_t ran = 0;
        while (ran < budget) {
            Call* call;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // A nested run or a cancel may have taken calls meanwhile.
                if (calls.empty()) break;
                call = calls.front();
                if (call->group && call->group->cancelled_) {
                    PopFront();
                    Finish(call, nullptr, false);
                    continue;
                }
                PopFront();
            }
            void* result = nullptr;
            try {
                result = call->proc ? call->proc(call->parameter) : nullptr;
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                Finish(call, nullptr, true);
                throw;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                Finish(call, result, true);
            }
            ++ran;
        }
        return ran;
    }

    void Cancel(RemoteCallGroup* group) {
        std::lock_guard<std::mutex> lock(mutex);
        group->cancelled_ = true;
        for (auto it = calls.begin(); it != calls.end();) {
            if ((*it)->group == group) {
                Call* call = *it;
                it = calls.erase(it);
                Finish(call, nullptr, false);
            } else {
                ++it;
            }
        }
        if (calls.empty()) Drain();
    }
};

namespace {

// Lives as long as the process: worker threads may still call while it ends.
RemoteCallQueue& Queue() {
    static RemoteCallQueue* queue = new RemoteCallQueue;
    return *queue;
}

void* CallHere(MPRemoteProcedure proc, void* parameter) {
    return proc ? proc(parameter) : nullptr;
}

}  // namespace

namespace {

// Whether a thread is the main thread is asked of the system once per thread;
// a fork starts a new generation (the forking thread becomes its child's main
// thread).
std::atomic<unsigned> fork_generation{1};

void ForkedChild() { fork_generation.fetch_add(1); }

}  // namespace

bool MPIsMainThread() {
    struct Cached {
        unsigned generation = 0;
        bool main = false;
    };
    static const bool registered = pthread_atfork(nullptr, nullptr, ForkedChild) == 0;
    (void)registered;
    thread_local Cached cached;
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (cached.generation != generation) {
        cached.main = static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
        cached.generation = generation;
    }
    return cached.main;
}

size_t MPProcessRemoteCalls() {
    if (!MPIsMainThread()) return 0;
    return Queue().RunWaiting();
}

int MPRemoteCallFd() { return Queue().read_fd; }

size_t MPRemoteCallsWaiting() {
    RemoteCallQueue& queue = Queue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.calls.size();
}

void RemoteCallGroup::Cancel() { Queue().Cancel(this); }

bool RemoteCallGroup::Cancelled() const {
    RemoteCallQueue& queue = Queue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return cancelled_;
}

void* MPRemoteCallIn(RemoteCallGroup& group, MPRemoteProcedure remoteProc, void* parameter,
                     bool* ran) {
    if (MPIsMainThread()) {
        if (group.Cancelled()) {
            if (ran) *ran = false;
            return nullptr;
        }
        if (ran) *ran = true;
        return CallHere(remoteProc, parameter);
    }
    return Queue().Enqueue(&group, remoteProc, parameter, ran);
}

}  // namespace platform
}  // namespace dorvel

void* MPRemoteCall(MPRemoteProcedure remoteProc, void* parameter, MPRemoteContext) {
    using namespace dorvel::platform;
    if (MPIsMainThread()) return CallHere(remoteProc, parameter);
    return Queue().Enqueue(nullptr, remoteProc, parameter, nullptr);
}
