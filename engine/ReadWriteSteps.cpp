// STUB: read and write steps.
#include "engine/ReadWriteSteps.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

ReadStep::ReadStep(std::shared_ptr<Kolvan> core) : AbstractStep(core, moPReader, "", "", "") {}
ReadStep::~ReadStep() {}
bool ReadStep::Init() { KV_NOT_BUILT(); }
void ReadStep::Handle(std::shared_ptr<StepWorkObject>) { KV_NOT_BUILT(); }
WriteStep::WriteStep(std::shared_ptr<Kolvan> core) : AbstractStep(core, moPWriter, "", "", "") {}
WriteStep::~WriteStep() {}
bool WriteStep::Init() { KV_NOT_BUILT(); }
void WriteStep::Handle(std::shared_ptr<StepWorkObject>) { KV_NOT_BUILT(); }

}  // namespace kolvan
}  // namespace dorvel
