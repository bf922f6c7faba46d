// Step starters, the worker threads of the runs, cancel and the Trust Center
// session.
//
// A starter (main thread) takes the step semaphore without waiting, sets the
// step flags and starts one detached worker thread that holds its own reference
// to the core (never the handle). The worker runs its steps and gives the
// semaphore back exactly once through a guard, also when a step's construction
// throws; when the thread cannot be started, the guard gives it back at once.
// Every run is counted from its starter until its worker has given back the
// semaphore and its core (kvIsRunning).
#include <pthread.h>

#include <atomic>
#include <memory>

#include "engine/AbstractStep.h"
#include "engine/Kolvan.h"
#include "engine/StepSemaphore.h"
#include "macosx/MacKolvan.h"
#include "macosx/kvTesting.h"
#include "transport/VelcrestClient.h"

using namespace dorvel::kolvan;

namespace {

std::atomic<bool> thread_start_fails{false};

// The runs of the process that have not ended yet.
std::atomic<int> runs_going{0};

// Counts a run for as long as it lives.
struct RunCount {
    RunCount() noexcept { runs_going.fetch_add(1); }
    ~RunCount() { runs_going.fetch_sub(1); }
    RunCount(const RunCount&) = delete;
    RunCount& operator=(const RunCount&) = delete;
};

// What a worker thread owns: the core and the taken semaphore, and the run's
// count, which goes last (members go in reverse order): once the count is
// down, the run holds nothing of the engine any more.
struct WorkerRun {
    RunCount count;
    std::shared_ptr<Kolvan> core;
    SemaphoreGuard semaphore;
};

using StepOperation = void (Kolvan::*)();

// Runs the operations in order on the worker's core, as one run with one trust
// centre; each step run catches its own failures, so a failed step does not
// stop the next. What reaches here (a step that could not be built) ends the
// run.
void RunSteps(void* arg, std::initializer_list<StepOperation> operations) noexcept {
    std::unique_ptr<WorkerRun> run(static_cast<WorkerRun*>(arg));
    try {
        const Kolvan::RunScope scope(*run->core);
        for (StepOperation op : operations) ((*run->core).*op)();
    } catch (const dorvel::common::Exception& e) {
        try {
            KV_UERROR("kolvan") << "[worker][run ended: " << e.DisplayText() << "]";
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            KV_UERROR("kolvan") << "[worker][run ended: " << e.what() << "]";
        } catch (...) {
        }
    } catch (...) {
        try {
            KV_UERROR("kolvan") << "[worker][run ended: unknown exception]";
        } catch (...) {
        }
    }
    // run goes here: the semaphore is given back.
}

void* Auto(void* arg) {
    RunSteps(arg, {&Kolvan::RunReadStep, &Kolvan::RunValidateStep, &Kolvan::RunTransformStep,
                   &Kolvan::RunSendStep});
    return nullptr;
}
void* Read(void* arg) {
    RunSteps(arg, {&Kolvan::RunReadStep});
    return nullptr;
}
void* Validate(void* arg) {
    RunSteps(arg, {&Kolvan::RunValidateStep});
    return nullptr;
}
void* Transform(void* arg) {
    RunSteps(arg, {&Kolvan::RunTransformStep});
    return nullptr;
}
void* Send(void* arg) {
    RunSteps(arg, {&Kolvan::RunSendStep});
    return nullptr;
}
void* Write(void* arg) {
    RunSteps(arg, {&Kolvan::RunWriteStep});
    return nullptr;
}

using WorkerBody = void* (*)(void*);

// Starts a detached worker thread that owns run; false when it could not be
// started (run is then destroyed here, giving the semaphore back).
bool StartWorker(WorkerBody body, std::unique_ptr<WorkerRun> run) {
    if (thread_start_fails) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, body, run.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        KV_UERROR("kolvan") << "[worker][pthread_create failed: " << rc << "]";
        return false;
    }
    run.release();  // the thread owns it now
    return true;
}

// The shared part of every starter after the handle check: take the semaphore,
// let prepare set the flags, start the body.
template <class Prepare>
int32_t StartRun(MacKolvan* object, WorkerBody body, Prepare prepare) {
    std::shared_ptr<Kolvan> core = object->core_;
    std::shared_ptr<StepSemaphore> semaphore = core->get_step_semaphore();
    if (!semaphore) return kvBadHandle;
    auto run = std::make_unique<WorkerRun>();
    run->core = core;
    if (!semaphore->IsGreen()) return kvBusy;
    run->semaphore.Adopt(std::move(semaphore));
    prepare();
    return StartWorker(body, std::move(run)) ? kvOK : kvNoThread;
}

// Every starter but kvAutoOne ends one-file mode, so a later run handles every
// file again.
void PrepareRun(bool automatic) {
    AbstractStep::AutoOneMode(false, std::string());
    AbstractStep::stop_ = false;
    AbstractStep::auto_mode_ = automatic;
}

int32_t RunSingleStep(const char* name, __kvInstance* handle, WorkerBody body) {
    return Entry(name, kvBadHandle, [&] {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return kvBadHandle;
        return StartRun(object, body, [] { PrepareRun(false); });
    });
}

// A bare file name: not empty, not "." or "..", no '/' and no control character.
bool IsBareFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

namespace dorvel {
namespace kolvan {
namespace testing {
void SetWorkerThreadStartFails(bool fails) { thread_start_fails = fails; }
}  // namespace testing
}  // namespace kolvan
}  // namespace dorvel

extern "C" int32_t kvAuto(__kvInstance* handle) {
    return Entry("kvAuto", kvBadHandle, [&] {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return kvBadHandle;
        return StartRun(object, Auto, [] { PrepareRun(true); });
    });
}

extern "C" int32_t kvAutoOne(__kvInstance* handle, CFStringRef file_name) {
    return Entry("kvAutoOne", kvBadHandle, [&] {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return kvBadHandle;
        if (!file_name) return kvRefused;
        const std::string name = ::CFStringCopyUTF8String(file_name);
        if (!IsBareFileName(name)) {
            KV_UDEBUG("kolvan") << "kvAutoOne: refused file name [" << name << "]";
            return kvRefused;
        }
        return StartRun(object, Auto, [&] {
            AbstractStep::stop_ = false;
            AbstractStep::AutoOneMode(true, name);
        });
    });
}

extern "C" int32_t kvRead(__kvInstance* handle) { return RunSingleStep("kvRead", handle, Read); }

extern "C" int32_t kvCheck(__kvInstance* handle) {
    return RunSingleStep("kvCheck", handle, Validate);
}

extern "C" int32_t kvAnonymize(__kvInstance* handle) {
    return RunSingleStep("kvAnonymize", handle, Transform);
}

extern "C" int32_t kvSend(__kvInstance* handle) { return RunSingleStep("kvSend", handle, Send); }

extern "C" int32_t kvWrite(__kvInstance* handle) {
    return RunSingleStep("kvWrite", handle, Write);
}

extern "C" int32_t kvCancel(__kvInstance* handle) {
    return Entry("kvCancel", kvBadHandle, [&] {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return kvBadHandle;
        object->core_->StopRunningStep();
        return kvOK;
    });
}

extern "C" Boolean kvIsRunning(__kvInstance* handle) {
    // Without the entry's DEBUG record: it is asked for in a loop while a run ends.
    return Guarded("kvIsRunning", Boolean(0), [&]() -> Boolean {
        if (!CheckedObject(handle)) return 0;
        return runs_going.load() > 0 ? 1 : 0;
    });
}

extern "C" int32_t kvOpenSession(__kvInstance* handle) {
    return Entry("kvOpenSession", kvBadHandle,
                 [&] { return CheckedObject(handle, false) ? kvOK : kvBadHandle; });
}

extern "C" int32_t kvCloseSession(__kvInstance* handle) {
    return Entry("kvCloseSession", kvBadHandle, [&] {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return kvBadHandle;
        std::shared_ptr<StepSemaphore> semaphore = object->core_->get_step_semaphore();
        if (!semaphore) return kvBadHandle;
        // The run's steps use the Velcrest client without a lock: leave it to them.
        if (!semaphore->IsGreen()) {
            KV_UDEBUG("kolvan") << "kvCloseSession: a run is going, the session stays open";
            return kvBusy;
        }
        SemaphoreGuard held(semaphore);
        // No run goes: a cancel request left from the last one must not end
        // this close (its calls watch the flag).
        AbstractStep::stop_ = false;
        if (std::shared_ptr<VelcrestClient> vc = object->core_->get_vc_client()) vc->Disconnect();
        return kvOK;
    });
}
