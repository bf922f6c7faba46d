// STUB: only calls made on the main thread itself run.
#include "platform/Multiprocessing.h"

#include <sys/syscall.h>
#include <unistd.h>

void* MPRemoteCall(MPRemoteProcedure remoteProc, void* parameter, MPRemoteContext) {
    if (dorvel::platform::MPIsMainThread() && remoteProc) return remoteProc(parameter);
    return nullptr;
}

namespace dorvel {
namespace platform {
void MPProcessRemoteCalls() {}
int MPRemoteCallFd() { return -1; }
bool MPIsMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }
}  // namespace platform
}  // namespace dorvel
