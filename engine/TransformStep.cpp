// STUB: transformation step.
#include "engine/TransformStep.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

TransformStep::TransformStep(std::shared_ptr<Kolvan> core)
    : AbstractStep(core, moPAnonymizer, "", "", "") {}
TransformStep::~TransformStep() {}
bool TransformStep::Init() { KV_NOT_BUILT(); }
void TransformStep::Handle(std::shared_ptr<StepWorkObject>) { KV_NOT_BUILT(); }

}  // namespace kolvan
}  // namespace dorvel
