// STUB: running steps in the core.
#include "engine/Kolvan.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

void Kolvan::RunReadStep() { KV_NOT_BUILT(); }
void Kolvan::RunValidateStep() { KV_NOT_BUILT(); }
void Kolvan::RunTransformStep() { KV_NOT_BUILT(); }
void Kolvan::RunSendStep() { KV_NOT_BUILT(); }
void Kolvan::RunWriteStep() { KV_NOT_BUILT(); }
void Kolvan::RunStep(std::shared_ptr<AbstractStep>) { KV_NOT_BUILT(); }
void Kolvan::RunAutoStep() { KV_NOT_BUILT(); }
void Kolvan::StopRunningStep() { KV_NOT_BUILT(); }

}  // namespace kolvan
}  // namespace dorvel
