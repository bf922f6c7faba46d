/*
 * Checks how worker threads hand calls to the main thread. A worker blocks in MPRemoteCall or
 * MPRemoteCallIn until the main thread runs its queued call in MPProcessRemoteCalls, or until the
 * call's group is cancelled; meanwhile the descriptor from MPRemoteCallFd polls readable. The test
 * bodies themselves play the main thread, so a body has to process calls before it joins a worker
 * that waits for one. The queue is shared by the whole process and tests compare its exact length,
 * so a test must leave it empty.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Multiprocessing.h"
#include "tests/support/WaitFor.h"

using dorvel::platform::MPIsMainThread;
using dorvel::platform::MPProcessRemoteCalls;
using dorvel::platform::MPRemoteCallFd;
using dorvel::platform::MPRemoteCallIn;
using dorvel::platform::MPRemoteCallsWaiting;
using dorvel::platform::RemoteCallGroup;

namespace {

using kvtest::WaitFor;

// Polls without reading from the descriptor, so asking does not change the state under test. A
// timeout of 0 asks about this moment; 60000 waits up to a minute for a worker to queue its call.
bool FdReadable(int timeoutMs = 0) {
    pollfd p{MPRemoteCallFd(), POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

// On Linux the initial thread's id equals the process id, which is why tests compare a recorded
// tid with getpid().
pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A call that records where it ran and answers its parameter.
struct Probe {
    std::atomic<int> runs{0};
    std::atomic<pid_t> tid{0};
    static void* Run(void* p) {
        auto* self = static_cast<Probe*>(p);
        // Stored before the count goes up, so a thread that sees the new count also sees the tid.
        self->tid = Tid();
        ++self->runs;
        return p;
    }
};

// Adapts a std::function to the plain callback signature. Its answer is nullptr, the same as that
// of a cancelled call, so ran and not result tells the two apart.
void* Invoke(void* p) {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
}

// Starts a worker that makes one call of fn and then sets returned.
struct Caller {
    explicit Caller(std::function<void()> fn, RemoteCallGroup* group = nullptr)
        : fn_(std::move(fn)), thread_([this, group] {
              // This branch alone reports through ran; without a group ran stays false even after
              // the call has run.
              if (group)
                  result = MPRemoteCallIn(*group, Invoke, &fn_, &ran);
              else
                  result = MPRemoteCall(Invoke, &fn_, kMPOwningProcessRemoteContext);
              // Set last: result and ran are plain members, and a reader may look at them once it
              // has seen this atomic become true.
              returned = true;
          }) {}
    // Must run on the main thread, because processing elsewhere runs nothing and the loop would
    // not end while the call is queued. It may also run calls of other workers that are waiting.
    ~Caller() {
        // Never leave a waiting worker behind a failed assertion.
        while (!returned) {
            MPProcessRemoteCalls();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        thread_.join();
    }
    std::function<void()> fn_;
    // A non-null start value, so that finding nullptr later proves the remote call returned and
    // stored its answer.
    void* result = reinterpret_cast<void*>(1);
    bool ran = false;
    std::atomic<bool> returned{false};
    // Declared last because members are initialised in declaration order: the thread starts at
    // once and uses the members above.
    std::thread thread_;
};

}  // namespace

TEST(MainThread, TheInitialThreadIsTheMainThread) {
    EXPECT_TRUE(MPIsMainThread());
    // Starts as the wrong answer, so the check passes only if the thread really wrote to it.
    bool other = true;
    std::thread([&] { other = MPIsMainThread(); }).join();
    EXPECT_FALSE(other);
}

// The thread that forks is its child's main thread, also when it was a worker
// of the parent that had asked before.
TEST(MainThread, AForkingWorkerIsItsChildsMainThread) {
    // If the lambda stops before waitpid, -1 remains, for which WIFEXITED is false, and the check
    // below fails.
    int status = -1;
    std::thread([&] {
        // Asking before the fork matters: an answer remembered from the parent would be wrong in
        // the child.
        ASSERT_FALSE(MPIsMainThread());
        pid_t pid = fork();
        // _exit leaves the child at once, without running the exit handlers or flushing the stdio
        // buffers copied from the parent.
        if (pid == 0) _exit(MPIsMainThread() ? 0 : 1);
        ASSERT_GT(pid, 0);
        waitpid(pid, &status, 0);
        EXPECT_FALSE(MPIsMainThread());
    }).join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(MPIsMainThread());
}

TEST(MainThread, CallOnTheMainThreadRunsAtOnce) {
    Probe probe;
    EXPECT_EQ(MPRemoteCall(Probe::Run, &probe, kMPOwningProcessRemoteContext), &probe);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.tid, getpid());
    // A null function gives nullptr, not the parameter.
    EXPECT_EQ(MPRemoteCall(nullptr, &probe, kMPAnyRemoteContext), nullptr);
    EXPECT_FALSE(FdReadable());
}

TEST(MainThread, WorkerWaitsUntilTheMainThreadRunsItsCall) {
    ASSERT_GE(MPRemoteCallFd(), 0);
    Probe probe;
    std::atomic<void*> result{nullptr};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        result = MPRemoteCall(Probe::Run, &probe, kMPOwningProcessRemoteContext);
        returned = true;
    });
    ASSERT_TRUE(FdReadable(60000));
    EXPECT_EQ(MPRemoteCallsWaiting(), 1u);
    EXPECT_EQ(probe.runs, 0);
    EXPECT_FALSE(returned);
    EXPECT_EQ(MPProcessRemoteCalls(), 1u);
    // The worker can end only because its call has been processed above; joining earlier would
    // deadlock.
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result.load(), &probe);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.tid, getpid());
    EXPECT_FALSE(FdReadable());
    EXPECT_EQ(MPRemoteCallsWaiting(), 0u);
    EXPECT_EQ(MPProcessRemoteCalls(), 0u);
}

TEST(MainThread, CallsRunInTheOrderQueued) {
    std::vector<int> order;
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < 5; ++i) {
        callers.push_back(std::make_unique<Caller>([&order, i] { order.push_back(i); }));
        // Fixes the queue order: caller i+1 is not started until i+1 calls wait, for example 3
        // after i = 2. Otherwise the five threads would race to queue.
        ASSERT_TRUE(WaitFor([&] { return MPRemoteCallsWaiting() == size_t(i + 1); }));
    }
    EXPECT_EQ(MPProcessRemoteCalls(), 5u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // The calls have run, but the workers may still be waking up, so returned needs a wait.
    for (auto& c : callers) EXPECT_TRUE(WaitFor([&] { return c->returned.load(); }));
}

TEST(MainThread, ProcessingOffTheMainThreadDoesNothing) {
    Probe probe;
    Caller caller([&] { Probe::Run(&probe); });
    ASSERT_TRUE(WaitFor([] { return MPRemoteCallsWaiting() == 1; }));
    size_t ranElsewhere = 99;
    std::thread([&] { ranElsewhere = MPProcessRemoteCalls(); }).join();
    EXPECT_EQ(ranElsewhere, 0u);
    EXPECT_EQ(probe.runs, 0);
    EXPECT_EQ(MPProcessRemoteCalls(), 1u);
    EXPECT_EQ(probe.tid, getpid());
}

// No lock is held while a call runs: another worker can queue meanwhile, a
// call may itself call MPRemoteCall (runs at once) and MPProcessRemoteCalls
// (runs the next waiting call inside it).
TEST(MainThread, CallsMayQueueRunAndNestWhileOneRuns) {
    std::vector<std::string> trace;
    std::unique_ptr<Caller> second;
    Probe nested;
    Caller first([&] {
        trace.push_back("first");
        second = std::make_unique<Caller>([&] { trace.push_back("second"); });
        // Exactly 1, because the running call no longer counts as waiting.
        ASSERT_TRUE(WaitFor([] { return MPRemoteCallsWaiting() == 1; }));
        EXPECT_EQ(MPRemoteCall(Probe::Run, &nested, kMPOwningProcessRemoteContext), &nested);
        EXPECT_EQ(MPProcessRemoteCalls(), 1u);
        trace.push_back("first done");
    });
    ASSERT_TRUE(WaitFor([] { return MPRemoteCallsWaiting() == 1; }));
    // The outer round counts just the first call; the second was counted by the nested round,
    // which ran it between "first" and "first done".
    EXPECT_EQ(MPProcessRemoteCalls(), 1u);
    EXPECT_EQ(trace, (std::vector<std::string>{"first", "second", "first done"}));
    EXPECT_EQ(nested.runs, 1);
    EXPECT_TRUE(WaitFor([&] { return first.returned && second->returned; }));
}

// A call queued while the main thread runs the waiting ones waits for the next
// round, and the descriptor says so.
TEST(MainThread, CallsQueuedDuringARoundWaitForTheNext) {
    // Declared before first, so it is destroyed after it, and the call that fills it cannot
    // outlive it.
    std::unique_ptr<Caller> late;
    std::atomic<bool> lateRan{false};
    Caller first([&] {
        late = std::make_unique<Caller>([&] { lateRan = true; });
        ASSERT_TRUE(WaitFor([] { return MPRemoteCallsWaiting() == 1; }));
    });
    ASSERT_TRUE(WaitFor([] { return MPRemoteCallsWaiting() == 1; }));
    EXPECT_EQ(MPProcessRemoteCalls(), 1u);
    EXPECT_FALSE(lateRan);
    EXPECT_TRUE(FdReadable());
    EXPECT_EQ(MPProcessRemoteCalls(), 1u);
    EXPECT_TRUE(lateRan);
    EXPECT_FALSE(FdReadable());
}

TEST(MainThread, CancelledGroupLetsItsWaitingCallersGo) {
    RemoteCallGroup group;
    RemoteCallGroup other;
    std::atomic<int> runs{0};
    Caller a([&] { ++runs; }, &group);
    ASSERT_TRUE(WaitFor([] { return MPRemoteCallsWaiting() == 1; }));
    // Sits between two calls of the other group, so the cancel has to take out the first and third
    // entries and keep the middle one.
    Caller b([&] { ++runs; }, &other);
    ASSERT_TRUE(WaitFor([] { return MPRemoteCallsWaiting() == 2; }));
    Caller c([&] { ++runs; }, &group);
    ASSERT_TRUE(WaitFor([] { return MPRemoteCallsWaiting() == 3; }));

    group.Cancel();
    EXPECT_TRUE(group.Cancelled());
    EXPECT_FALSE(other.Cancelled());
    // Nothing is processed here: the cancel alone must wake both workers.
    ASSERT_TRUE(WaitFor([&] { return a.returned && c.returned; }));
    EXPECT_FALSE(a.ran);
    EXPECT_FALSE(c.ran);
    EXPECT_EQ(a.result, nullptr);
    EXPECT_EQ(runs, 0);
    // Three waited and two were cancelled, so b's call remains and keeps the descriptor readable.
    EXPECT_EQ(MPRemoteCallsWaiting(), 1u);
    EXPECT_TRUE(FdReadable());

    // Later calls in the cancelled group return at once, here and elsewhere.
    bool ranHere = true;
    Probe probe;
    // On the main thread a call would normally run at once; the cancelled group prevents even
    // that.
    EXPECT_EQ(MPRemoteCallIn(group, Probe::Run, &probe, &ranHere), nullptr);
    EXPECT_FALSE(ranHere);
    Caller d([&] { ++runs; }, &group);
    ASSERT_TRUE(WaitFor([&] { return d.returned.load(); }));
    EXPECT_FALSE(d.ran);

    EXPECT_EQ(MPProcessRemoteCalls(), 1u);
    ASSERT_TRUE(WaitFor([&] { return b.returned.load(); }));
    EXPECT_TRUE(b.ran);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(probe.runs, 0);
    EXPECT_FALSE(FdReadable());
}

TEST(MainThread, CancelOfTheLastWaitingCallClearsTheDescriptor) {
    RemoteCallGroup group;
    Caller a([] {}, &group);
    ASSERT_TRUE(FdReadable(60000));
    // No round follows that could reset the descriptor, so cancelling has to do it.
    group.Cancel();
    ASSERT_TRUE(WaitFor([&] { return a.returned.load(); }));
    EXPECT_FALSE(FdReadable());
}

// Several workers, each with many calls, the main thread pumping on the
// descriptor: every call runs once, on the main thread, each worker's in its
// own order.
TEST(MainThread, ManyWorkersPumpedThroughTheDescriptor) {
    constexpr int kWorkers = 4;
    constexpr int kCalls = 500;
    struct Rec {
        int worker;
        int seq;
        std::vector<std::pair<int, int>>* log;
    };
    std::vector<std::pair<int, int>> log;
    std::atomic<int> finished{0};
    std::atomic<bool> offMain{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kCalls; ++i) {
                // Can live on the worker's stack because MPRemoteCall does not return before the
                // call is done.
                Rec rec{w, i, &log};
                void* r = MPRemoteCall(
                    [](void* p) -> void* {
                        auto* rec = static_cast<Rec*>(p);
                        // The log has no lock; it relies on the calls running one after another on
                        // the main thread.
                        rec->log->emplace_back(rec->worker, rec->seq);
                        return p;
                    },
                    &rec, kMPOwningProcessRemoteContext);
                if (r != &rec) offMain = true;
            }
            ++finished;
        });
    }
    const auto end = std::chrono::steady_clock::now() + kvtest::kPatience;
    while (finished < kWorkers && std::chrono::steady_clock::now() < end) {
        pollfd p{MPRemoteCallFd(), POLLIN, 0};
        // The 100 ms limit lets the loop look at finished again, since a worker's end does not
        // make the descriptor readable.
        if (poll(&p, 1, 100) == 1) MPProcessRemoteCalls();
    }
    for (auto& t : workers) t.join();
    EXPECT_FALSE(offMain);
    ASSERT_EQ(log.size(), size_t(kWorkers * kCalls));
    std::vector<int> next(kWorkers, 0);
    for (auto [w, seq] : log) {
        // Workers may interleave freely, but each one's numbers must rise by one: after worker 2
        // logged 0 and 1, next[2] is 2. With the size check this rules out lost and repeated
        // calls.
        EXPECT_EQ(seq, next[w]) << "worker " << w;
        next[w] = seq + 1;
    }
    EXPECT_FALSE(FdReadable());
}
