// STUB: work object.
#include "engine/StepWorkObject.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

StepWorkObject::StepWorkObject(std::shared_ptr<Kolvan> core, std::shared_ptr<AbstractStep> step,
                               const dorvel::common::Path& src, const dorvel::common::Path& dst)
    : core_(std::move(core)), step_(std::move(step)), src_(src), dst_(dst) {}
StepWorkObject::~StepWorkObject() {}
bool StepWorkObject::ReadIn() { KV_NOT_BUILT(); }
bool StepWorkObject::FindRule() { KV_NOT_BUILT(); }
void StepWorkObject::MoveTo() { KV_NOT_BUILT(); }
void StepWorkObject::MoveToErr() { KV_NOT_BUILT(); }
void StepWorkObject::CopyTo(const dorvel::common::Path&) { KV_NOT_BUILT(); }
void StepWorkObject::FinishAndDelete() { KV_NOT_BUILT(); }
dorvel::common::Path StepWorkObject::MakeUniqueFilename(dorvel::common::Path&) { KV_NOT_BUILT(); }
bool StepWorkObject::WriteFile(dorvel::common::Path&, const std::string&) { KV_NOT_BUILT(); }
void StepWorkObject::SysErrEvent(const std::string&) { KV_NOT_BUILT(); }
bool StepWorkObject::Validate() { KV_NOT_BUILT(); }
void StepWorkObject::SchemaValidationErrorHandler(void*, xmlErrorPtr) {}
std::shared_ptr<SimpleInvoice> StepWorkObject::MakeSimpleInvoice() { KV_NOT_BUILT(); }
bool StepWorkObject::Transform() { KV_NOT_BUILT(); }
void StepWorkObject::set_doc_as_str(const std::string& text) { doc_str_ = text; }
void StepWorkObject::set_doc_as_xml(std::shared_ptr<XmlDoc> doc) { doc_ = std::move(doc); }
std::string StepWorkObject::GetRuleVersion() const { KV_NOT_BUILT(); }

}  // namespace kolvan
}  // namespace dorvel
