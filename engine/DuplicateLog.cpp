// STUB: duplicate log.
#include "engine/DuplicateLog.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

DuplicateLog::DupLogEntry::DupLogEntry() {}
DuplicateLog::DupLogEntry::DupLogEntry(std::shared_ptr<SimpleInvoice> i) : invoice_(std::move(i)) {}
DuplicateLog::DupLogEntry::DupLogEntry(std::shared_ptr<SimpleInvoice> i, std::time_t t)
    : invoice_(std::move(i)), time_(t) {}
DuplicateLog::DupLogEntry::~DupLogEntry() {}
DuplicateLog::DuplicateLog(const dorvel::common::Path& file) : file_(file) {}
DuplicateLog::~DuplicateLog() {}
bool DuplicateLog::Load() { return false; }
void DuplicateLog::Add(const std::shared_ptr<SimpleInvoice>&, long) {}
bool DuplicateLog::Add(const std::shared_ptr<SimpleInvoice>&) { return false; }
bool DuplicateLog::Save() { return false; }
bool DuplicateLog::Exists(const std::shared_ptr<SimpleInvoice>&) const { return false; }
std::ostream& operator<<(std::ostream& out, const DuplicateLog::DupLogEntry&) { return out; }

}  // namespace kolvan
}  // namespace dorvel
