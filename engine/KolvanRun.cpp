// Running steps in the core: a fresh step object per run as the current step,
// every failure of its run turned into a diagnostic record and the closing
// summary, and the cancel request.
#include "engine/AbstractStep.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "engine/ReadWriteSteps.h"
#include "engine/SendStep.h"
#include "engine/TransformStep.h"
#include "engine/ValidationStep.h"
#include "foundation/Exception.h"
#include "foundation/Localize.h"
#include "transport/HinClient.h"

namespace dorvel {
namespace kolvan {

#define CORE_INFO KV_UINFO("kolvan")
#define CORE_ERROR KV_UERROR("kolvan")

namespace {

// Runs the step's Run; false (after the step's diagnostic record) when it failed.
bool RunGuarded(AbstractStep& step) {
    try {
        step.Run();
        return true;
    } catch (const common::Exception& e) {
        CORE_ERROR << "Exception in " << step.get_module_label() << ": " << e.DisplayText();
    } catch (const std::exception& e) {
        CORE_ERROR << "Exception in  " << step.get_module_label() << ": " << e.what();
    } catch (...) {
        CORE_ERROR << "Unknow Exception in  " << step.get_module_label() << ": ";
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

template <class Step>
std::shared_ptr<AbstractStep> MakeStep(const std::shared_ptr<Kolvan>& core) {
    return std::make_shared<Step>(core);
}

}  // namespace

void Kolvan::RunReadStep() { RunStep(MakeStep<ReadStep>(shared_from_this())); }

void Kolvan::RunValidateStep() { RunStep(MakeStep<ValidationStep>(shared_from_this())); }

void Kolvan::RunTransformStep() { RunStep(MakeStep<TransformStep>(shared_from_this())); }

void Kolvan::RunSendStep() { RunStep(MakeStep<SendStep>(shared_from_this())); }

void Kolvan::RunWriteStep() { RunStep(MakeStep<WriteStep>(shared_from_this())); }

void Kolvan::RunStep(std::shared_ptr<AbstractStep> step) {
    if (!step) return;
    CORE_INFO << "[Kolvan::RunStep][for step " << step->get_module_label() << "]";
    std::shared_ptr<AbstractStep> current = step;
    SwapCurrentStep(mutex_, current_step_, current);
    const bool completed = RunGuarded(*step);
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
    const auto self = shared_from_this();
    using Maker = std::shared_ptr<AbstractStep> (*)(const std::shared_ptr<Kolvan>&);
    const Maker makers[] = {MakeStep<ReadStep>, MakeStep<ValidationStep>, MakeStep<TransformStep>,
                            MakeStep<SendStep>};
    for (Maker make : makers) {
        std::shared_ptr<AbstractStep> step = make(self);
        std::shared_ptr<AbstractStep> current = step;
        SwapCurrentStep(mutex_, current_step_, current);
        if (!RunGuarded(*step)) break;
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
