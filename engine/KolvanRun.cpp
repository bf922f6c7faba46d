// Running steps in the core: a fresh step object per run as the current step,
// every failure of its run turned into a diagnostic record and the closing
// summary, the cancel request, the run's own trust centre and its work
// folder's lock.
#include <atomic>
#include <cerrno>
#include <functional>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "engine/ReadWriteSteps.h"
#include "engine/RunLock.h"
#include "engine/SendStep.h"
#include "engine/TransformStep.h"
#include "engine/ValidationStep.h"
#include "foundation/Exception.h"
#include "foundation/Localize.h"
#include "model/Config.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"

namespace dorvel {
namespace kolvan {

#define CORE_INFO KV_UINFO("kolvan")
#define CORE_ERROR KV_UERROR("kolvan")

namespace {

std::atomic<testing::StepBuildHook> step_build_hook{nullptr};

// Runs the action; false (after the diagnostic record naming the step by its
// label) when it threw.
bool RunGuarded(const std::function<std::string()>& label, const std::function<void()>& action) {
    try {
        action();
        return true;
    } catch (const common::Exception& e) {
        CORE_ERROR << "Exception in " << label() << ": " << e.DisplayText();
    } catch (const std::exception& e) {
        CORE_ERROR << "Exception in  " << label() << ": " << e.what();
    } catch (...) {
        CORE_ERROR << "Unknow Exception in  " << label() << ": ";
    }
    return false;
}

// Makes the step current; the one before comes back in step, so that it is
// released outside the lock.
void SwapCurrentStep(std::mutex& mutex, std::shared_ptr<AbstractStep>& current,
                     std::shared_ptr<AbstractStep>& step) {
    std::lock_guard<std::mutex> lock(mutex);
    current.swap(step);
}

// The class name the test seam is told and the step's label (message id), for
// the records of a step that could not be built.
template <class Step>
struct StepKind;
template <>
struct StepKind<ReadStep> {
    static constexpr const char* kName = "ReadStep";
    static constexpr int kLabel = 18;
};
template <>
struct StepKind<ValidationStep> {
    static constexpr const char* kName = "ValidationStep";
    static constexpr int kLabel = 19;
};
template <>
struct StepKind<TransformStep> {
    static constexpr const char* kName = "TransformStep";
    static constexpr int kLabel = 10;
};
template <>
struct StepKind<SendStep> {
    static constexpr const char* kName = "SendStep";
    static constexpr int kLabel = 14;
};
template <>
struct StepKind<WriteStep> {
    static constexpr const char* kName = "WriteStep";
};

template <class Step>
std::shared_ptr<AbstractStep> MakeStep(const std::shared_ptr<Kolvan>& core) {
    if (const testing::StepBuildHook hook = step_build_hook.load()) hook(StepKind<Step>::kName);
    return std::make_shared<Step>(core);
}

}  // namespace

namespace testing {
void SetStepBuildHook(StepBuildHook hook) { step_build_hook = hook; }
}  // namespace testing

// ---------------------------------------------------------------- the run's centre and lock

Kolvan::RunScope::RunScope(Kolvan& core) : core_(core) {
    const std::shared_ptr<ClientConfig> config = core_.get_config();
    CenterInfoPtr center = config ? config->get_current_center() : nullptr;
    bool outermost = false;
    {
        std::lock_guard<std::mutex> lock(core_.mutex_);
        outermost = core_.run_scopes_++ == 0;
        if (outermost) {
            core_.run_center_ = std::move(center);
            core_.sec_look_due_ = true;
        }
    }
    if (outermost) core_.BeginRun();
}

Kolvan::RunScope::~RunScope() {
    CenterInfoPtr released;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(core_.mutex_);
        last = core_.run_scopes_ > 0 && --core_.run_scopes_ == 0;
        if (last) released.swap(core_.run_center_);
    }
    if (last) core_.EndRun();
}

bool Kolvan::RunScope::admitted() const {
    std::lock_guard<std::mutex> lock(core_.mutex_);
    return !core_.run_refused_;
}

void Kolvan::BeginRun() {
    // The work folder, and the folder of the duplicate log when that is
    // another (the work folder was changed since the start). A folder that is
    // not set is refused by the steps themselves (message 34).
    std::vector<std::string> folders;
    if (const std::shared_ptr<ClientConfig> config = get_config()) {
        const std::string work = config->get_path_work().ToString();
        if (work.size() >= 3) folders.push_back(work);
    }
    const std::shared_ptr<DuplicateLog> log = get_duplicate_log();
    if (log) {
        dorvel::common::Path folder = log->get_file();
        folder.SetFileName("");
        if (folder.ToString().size() >= 3) folders.push_back(folder.ToString());
    }
    std::shared_ptr<RunLock> taken;
    try {
        if (!folders.empty()) taken = std::make_shared<RunLock>(folders);
    } catch (...) {
        taken.reset();
    }
    const bool refused = folders.empty() ? false : !taken || !taken->held();
    if (refused) {
        CORE_ERROR << "[Kolvan::RunStep][the work folder is in use by another program ("
                   << (taken ? taken->file() : folders.front()) << ": "
                   << SysErrText(taken ? taken->error() : EIO) << "): the run does nothing]";
    }
    {
        // A lock that could not be taken holds nothing; it is kept for what
        // the refusal says.
        std::lock_guard<std::mutex> lock(mutex_);
        run_refused_ = refused;
        run_refusal_reported_ = false;
        run_lock_ = taken;
    }
    if (refused || !log) return;
    // What other programs delivered since this one looked is known before the
    // first check of the run.
    try {
        if (!log->Refresh() &&
            !SetAsideDuplicateLog(log->get_file().ToString(), "Kolvan::RunStep",
                                  "the entries this program holds are written anew"))
            return;
        log->Save();
    } catch (...) {
        CORE_ERROR << "[Kolvan::RunStep][the duplicate log could not be read again]";
    }
}

void Kolvan::EndRun() {
    std::shared_ptr<RunLock> released;
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(run_lock_);
    run_refused_ = false;
    run_refusal_reported_ = false;
    // The lock goes after the mutex (released is destroyed last).
}

void Kolvan::ReportRefusedRun(int origin, const std::string& label) {
    int error = EWOULDBLOCK;
    std::string file;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (run_refusal_reported_) return;
        run_refusal_reported_ = true;
        if (run_lock_) {
            error = run_lock_->error();
            file = run_lock_->file();
        }
    }
    const std::shared_ptr<KolvanLogger> logger = get_logger();
    if (!logger) return;
    const auto from = static_cast<tagMsgOrigin>(origin);
    try {
        if (error != EWOULDBLOCK && error != 0) logger->Log(mlError, mcSystem, from, error, file, SysErrText(error));
        logger->Log(mlError, mcModule, from, 7, "", common::Localize::getString(67));
        logger->Log(mlInfo, mcModule, from, 1, "",
                    FormatMessage127(common::Localize::getString(28), label.c_str(), 0, 0));
    } catch (const common::Exception& e) {
        CORE_ERROR << "[Kolvan::RunStep][refusal not reported: " << e.DisplayText() << "]";
    } catch (...) {
        CORE_ERROR << "[Kolvan::RunStep][refusal not reported]";
    }
}

CenterInfoPtr Kolvan::get_run_center() const {
    CenterInfoPtr began;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        began = run_center_;
        running = run_scopes_ > 0;
    }
    const std::shared_ptr<ClientConfig> config = get_config();
    if (!running) return config ? config->get_current_center() : nullptr;
    if (!began || !config) return began;
    for (const CenterInfoPtr& center : config->get_center_list())
        if (center && center->get_id() == began->get_id()) return center;
    return began;
}

// ---------------------------------------------------------------- steps

namespace {

// Each step is built and released inside the run's scope, so that what its
// release writes (the send step's duplicate log in order) is written while the
// run holds its work folder.
template <class Step>
void RunNewStep(Kolvan& core) {
    const Kolvan::RunScope run(core);
    core.RunStep(MakeStep<Step>(core.shared_from_this()));
}

}  // namespace

void Kolvan::RunReadStep() { RunNewStep<ReadStep>(*this); }

void Kolvan::RunValidateStep() { RunNewStep<ValidationStep>(*this); }

void Kolvan::RunTransformStep() { RunNewStep<TransformStep>(*this); }

void Kolvan::RunSendStep() { RunNewStep<SendStep>(*this); }

void Kolvan::RunWriteStep() { RunNewStep<WriteStep>(*this); }

void Kolvan::RunStep(std::shared_ptr<AbstractStep> step) {
    if (!step) return;
    const RunScope run(*this);
    CORE_INFO << "[Kolvan::RunStep][for step " << step->get_module_label() << "]";
    if (!run.admitted()) {
        ReportRefusedRun(step->get_origin(), step->get_module_label());
        return;
    }
    RunGuarded([] { return std::string("the HIN client's look"); },
               [&] { ReportMissingSecClient(step->get_origin()); });
    std::shared_ptr<AbstractStep> current = step;
    SwapCurrentStep(mutex_, current_step_, current);
    const bool completed =
        RunGuarded([&] { return step->get_module_label(); }, [&] { step->Run(); });
    std::shared_ptr<AbstractStep> none;
    SwapCurrentStep(mutex_, current_step_, none);
    if (completed) return;
    try {
        if (std::shared_ptr<KolvanLogger> logger = get_logger()) {
            logger->Log(mlInfo, mcModule, step->get_origin(), 1, "",
                        FormatMessage127(common::Localize::getString(28),
                                         step->get_module_label().c_str(), 0, 0));
        }
    } catch (const common::Exception& e) {
        CORE_ERROR << "[Kolvan::RunStep][summary not reported: " << e.DisplayText() << "]";
    } catch (...) {
        CORE_ERROR << "[Kolvan::RunStep][summary not reported]";
    }
}

void Kolvan::RunAutoStep() {
    AbstractStep::auto_mode_ = true;
    const RunScope run(*this);
    if (!run.admitted()) {
        ReportRefusedRun(moPReader, common::Localize::getString(StepKind<ReadStep>::kLabel));
        return;
    }
    RunGuarded([] { return std::string("the HIN client's look"); },
               [&] { ReportMissingSecClient(moPReader); });
    const auto self = shared_from_this();
    using Maker = std::shared_ptr<AbstractStep> (*)(const std::shared_ptr<Kolvan>&);
    const struct {
        Maker make;
        int label;
    } steps[] = {{MakeStep<ReadStep>, StepKind<ReadStep>::kLabel},
                 {MakeStep<ValidationStep>, StepKind<ValidationStep>::kLabel},
                 {MakeStep<TransformStep>, StepKind<TransformStep>::kLabel},
                 {MakeStep<SendStep>, StepKind<SendStep>::kLabel}};
    for (const auto& kind : steps) {
        // The step before is no longer current while the next one is built, and
        // a step that cannot be built fails inside the handler like its run.
        std::shared_ptr<AbstractStep> step;
        std::shared_ptr<AbstractStep> previous;
        SwapCurrentStep(mutex_, current_step_, previous);
        previous.reset();
        const auto label = [&] {
            return step ? step->get_module_label() : std::string(common::Localize::getString(kind.label));
        };
        const bool completed = RunGuarded(label, [&] {
            step = kind.make(self);
            std::shared_ptr<AbstractStep> current = step;
            SwapCurrentStep(mutex_, current_step_, current);
            step->Run();
        });
        if (!completed) break;
    }
    std::shared_ptr<AbstractStep> none;
    SwapCurrentStep(mutex_, current_step_, none);
}

void Kolvan::StopRunningStep() {
    AbstractStep::stop_ = true;
    if (std::shared_ptr<SecurityClient> client = get_sec_client()) client->AbortStart();
}

}  // namespace kolvan
}  // namespace dorvel
