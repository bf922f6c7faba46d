// Events per second from one worker thread to the main thread: through the
// main thread's queue of waiting calls (the main thread waiting on its
// descriptor, as an event loop does), through the C interface's event sink
// (strings made and released per event), and, as the reference, a plain
// mutex and condition-variable hand-off of one call at a time.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "macosx/AppLogger.h"
#include "platform/Multiprocessing.h"

namespace {

void* Noop(void* p) {
    benchmark::DoNotOptimize(p);
    return p;
}

void WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) != 1) {
    }
}

// Each iteration: the main thread waits for one waiting call and runs it.
// The worker makes calls until told to stop.
void BM_RemoteCallQueue(benchmark::State& state) {
    const int fd = dorvel::platform::MPRemoteCallFd();
    dorvel::platform::RemoteCallGroup calls;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) dorvel::platform::MPRemoteCallIn(calls, Noop, nullptr);
    });
    for (auto _ : state) {
        WaitReadable(fd);
        dorvel::platform::MPProcessRemoteCalls();
    }
    stop = true;
    calls.Cancel();  // lets a last waiting call go
    worker.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteCallQueue)->UseRealTime();

void Callback(tagMsgLevel, tagMsgClass, tagMsgOrigin, int32_t code, CFStringRef subject,
              CFStringRef text, void* user_data) {
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(subject);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(user_data);
}

// The same through the event sink: two strings per event, mapped values.
void BM_AppLoggerEvents(benchmark::State& state) {
    namespace dk = dorvel::kolvan;
    auto sink = std::make_shared<dk::AppLogger>(nullptr, Callback, nullptr);
    const int fd = dorvel::platform::MPRemoteCallFd();
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop)
            sink->Log(dk::mlInfo, dk::mcModule, dk::moPSender, 2, "invoice-0001.xml",
                      "Rechnung angenommen");
    });
    for (auto _ : state) {
        WaitReadable(fd);
        dorvel::platform::MPProcessRemoteCalls();
    }
    stop = true;
    sink->Release();  // lets a last waiting event go
    worker.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppLoggerEvents)->UseRealTime();

// The reference: one slot, a mutex and two condition variables.
void BM_MutexConditionHandoff(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable to_main, to_worker;
    MPRemoteProcedure pending = nullptr;
    void* parameter = nullptr;
    bool done = false;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            pending = Noop;
            parameter = nullptr;
            done = false;
            to_main.notify_one();
            to_worker.wait(lock, [&] { return done || stop; });
        }
    });
    for (auto _ : state) {
        MPRemoteProcedure proc;
        void* p;
        {
            std::unique_lock<std::mutex> lock(mutex);
            to_main.wait(lock, [&] { return pending != nullptr; });
            proc = pending;
            p = parameter;
            pending = nullptr;
        }
        proc(p);
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        to_worker.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    to_worker.notify_one();
    worker.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexConditionHandoff)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
