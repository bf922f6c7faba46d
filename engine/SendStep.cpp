// STUB: send step, answer download, version check.
#include "engine/SendStep.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

SendStep::SendStep(std::shared_ptr<Kolvan> core) : AbstractStep(core, moPSender, "", "", "") {}
SendStep::~SendStep() {}
bool SendStep::Init() { KV_NOT_BUILT(); }
bool SendStep::PreHandle() { KV_NOT_BUILT(); }
void SendStep::Handle(std::shared_ptr<StepWorkObject>) { KV_NOT_BUILT(); }
void SendStep::Cleanup() { KV_NOT_BUILT(); }
void SendStep::CheckVersion() {}
void* showNewVersionAlert(void*) { return nullptr; }
void SetNewVersionAlertPresenter(NewVersionAlertPresenter) noexcept {}

}  // namespace kolvan
}  // namespace dorvel
