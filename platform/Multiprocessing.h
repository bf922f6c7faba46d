// Running a function on the application's main thread while the caller waits
// (the platform's MPRemoteCall), on Linux.
//
// The main thread is the process's initial thread (its thread id equals the
// process id). A call from another thread queues the function and blocks until
// the main thread has run it; calls run in the order queued; a call made on the
// main thread itself runs at once. The main thread runs queued calls when its
// host lets it: MPProcessRemoteCalls runs everything queued, and
// MPRemoteCallFd becomes readable while calls wait, so an event loop can watch it.
#pragma once

#include <cstdint>

typedef int32_t OSStatus;
typedef void* (*MPRemoteProcedure)(void* parameter);
typedef uint8_t MPRemoteContext;

enum : MPRemoteContext {
    kMPAnyRemoteContext = 0,
    kMPOwningProcessRemoteContext = 1,
    kMPInterruptRemoteContext = 2,
};

// Runs remoteProc(parameter) on the main thread and answers its result.
void* MPRemoteCall(MPRemoteProcedure remoteProc, void* parameter, MPRemoteContext context);

namespace dorvel {
namespace platform {

// Runs every call waiting for the main thread. Main thread only.
void MPProcessRemoteCalls();
// A descriptor that is readable while calls wait; -1 when none could be made.
int MPRemoteCallFd();
// Whether the calling thread is the main thread.
bool MPIsMainThread();

}  // namespace platform
}  // namespace dorvel
