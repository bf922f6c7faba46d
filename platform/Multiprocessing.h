// Running a function on the application's main thread while the caller waits
// (the platform's MPRemoteCall), on Linux.
//
// The main thread is the process's initial thread (its thread id equals the
// process id). A call from another thread queues the function and blocks until
// the main thread has run it; calls run in the order queued; a call made on the
// main thread itself runs at once (it never waits for itself).
//
// The main thread runs queued calls when its host lets it:
//  - MPProcessRemoteCalls runs the calls that wait (a host without an event
//    loop calls it in its own loop);
//  - MPRemoteCallFd is a descriptor that is readable exactly while calls wait,
//    so an event loop can watch it (poll, select, a QSocketNotifier) and then
//    call MPProcessRemoteCalls. Never read it or close it yourself.
// No lock is held while a queued function runs: it may itself call
// MPRemoteCall (it runs at once) or MPProcessRemoteCalls (the next waiting
// calls run inside it, still in queue order).
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t OSStatus;
typedef void* (*MPRemoteProcedure)(void* parameter);
typedef uint8_t MPRemoteContext;

enum : MPRemoteContext {
    kMPAnyRemoteContext = 0,
    kMPOwningProcessRemoteContext = 1,
    kMPInterruptRemoteContext = 2,
};

// Runs remoteProc(parameter) on the main thread and answers its result. The
// context is accepted for every value and changes nothing. Any thread.
void* MPRemoteCall(MPRemoteProcedure remoteProc, void* parameter, MPRemoteContext context);

namespace dorvel {
namespace platform {

// Runs, one after the other in queue order, the calls that wait when it
// starts; calls queued meanwhile stay for the next time (the descriptor stays
// readable), so a busy worker cannot hold the host's loop. Answers how many
// ran. Main thread only: elsewhere it does nothing and answers 0.
size_t MPProcessRemoteCalls();
// A descriptor that is readable while calls wait; -1 when none could be made
// (then the host has to call MPProcessRemoteCalls from time to time). The same
// descriptor for the life of the process.
int MPRemoteCallFd();
// Whether the calling thread is the main thread.
bool MPIsMainThread();
// How many calls wait for the main thread now. Any thread.
size_t MPRemoteCallsWaiting();

// Calls that can be called off together: once Cancel has run, the group's
// calls that still wait return without having run, and every later call in the
// group returns at once without running. Cancel never waits for a call that is
// running on the main thread at that moment. Shared by the caller that cancels
// and every thread that calls; it must outlive the calls made in it.
class RemoteCallGroup {
public:
    RemoteCallGroup() = default;
    RemoteCallGroup(const RemoteCallGroup&) = delete;
    RemoteCallGroup& operator=(const RemoteCallGroup&) = delete;

    // Any thread.
    void Cancel();
    bool Cancelled() const;

private:
    friend struct RemoteCallQueue;
    bool cancelled_ = false;  // guarded by the queue's lock
};

// MPRemoteCall within a group. *ran (when given) tells whether the function
// ran; the result is null when it did not.
void* MPRemoteCallIn(RemoteCallGroup& group, MPRemoteProcedure remoteProc, void* parameter,
                     bool* ran = nullptr);

}  // namespace platform
}  // namespace dorvel
