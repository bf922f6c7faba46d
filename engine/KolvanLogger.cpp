// STUB: message logger.
#include "engine/KolvanLogger.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

FilteringLogger::FilteringLogger(unsigned min_level, dorvel::log::BaseLogger* target)
    : min_level_(min_level), target_(target) {}
bool FilteringLogger::sendLogMessage(dorvel::log::LogData*) { return true; }
FilteringLogger::~FilteringLogger() {}
void FilteringLogger::set_min_level(unsigned level) { min_level_ = level; }
unsigned FilteringLogger::get_min_level() const { return min_level_; }

KolvanLogger::KolvanLogger(std::shared_ptr<Kolvan> core, unsigned) : core_(std::move(core)) {}
KolvanLogger::~KolvanLogger() {}
void KolvanLogger::AddSystemLogger(std::shared_ptr<IKolvanSystemLogger> sink) { system_logger_ = sink; }
void KolvanLogger::RemoveSystemLogger(const std::shared_ptr<IKolvanSystemLogger>&) { system_logger_.reset(); }
void KolvanLogger::Log(const std::shared_ptr<LogMessage>&) {}
void KolvanLogger::Log(tagMsgLevel, tagMsgClass, tagMsgOrigin, long, std::string, std::string) {}
unsigned KolvanLogger::ConvertLogLevel(tagMsgLevel) { return 4; }
void KolvanLogger::DropCore() { core_.reset(); }

}  // namespace kolvan
}  // namespace dorvel
