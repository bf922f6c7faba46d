// STUB: validation step.
#include "engine/ValidationStep.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

ValidationStep::ValidationStep(std::shared_ptr<Kolvan> core)
    : AbstractStep(core, moPChecker, "", "", "") {}
ValidationStep::~ValidationStep() {}
bool ValidationStep::Init() { KV_NOT_BUILT(); }
bool ValidationStep::PreHandle() { KV_NOT_BUILT(); }
void ValidationStep::Handle(std::shared_ptr<StepWorkObject>) { KV_NOT_BUILT(); }

}  // namespace kolvan
}  // namespace dorvel
