// STUB: step semaphore.
#include "engine/StepSemaphore.h"

namespace dorvel {
namespace kolvan {

StepSemaphore::StepSemaphore(const char* name) : name_(name ? name : "") {}
StepSemaphore::~StepSemaphore() {}
bool StepSemaphore::IsGreen() const { return !taken_.exchange(true); }
void StepSemaphore::WaitForGreen() {}
void StepSemaphore::SetGreen() { taken_ = false; }

}  // namespace kolvan
}  // namespace dorvel
