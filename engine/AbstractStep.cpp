// STUB: step runner.
#include "engine/AbstractStep.h"

#include <cstdarg>
#include <cstdio>

#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

std::atomic<bool> AbstractStep::stop_{false};
std::atomic<bool> AbstractStep::auto_mode_{false};
std::atomic<bool> AbstractStep::auto_one_mode_{false};
std::mutex AbstractStep::auto_one_mutex_;
std::string AbstractStep::auto_one_filename_;

AbstractStep::AbstractStep(std::shared_ptr<Kolvan> core, tagMsgOrigin origin, std::string label,
                           std::string success_msg, std::string error_msg)
    : core_(std::move(core)), module_label_(std::move(label)),
      success_msg_(std::move(success_msg)), error_msg_(std::move(error_msg)), origin_(origin) {}
AbstractStep::~AbstractStep() {}
void AbstractStep::Run() { KV_NOT_BUILT(); }
bool AbstractStep::Init() { KV_NOT_BUILT(); }
void AbstractStep::DeInit() { work_objects_.clear(); }
bool AbstractStep::PreHandle() { return true; }
void AbstractStep::Cleanup() {}
void AbstractStep::AddWorkObj(std::shared_ptr<StepWorkObject> work) { work_objects_.push_back(work); }
void AbstractStep::PrepareAndAddWorkObject(AbstractDocumentLoader&, const std::string&) { KV_NOT_BUILT(); }
void AbstractStep::AutoOneMode(bool on, const std::string& file_name) {
    std::lock_guard<std::mutex> lock(auto_one_mutex_);
    auto_one_mode_ = on;
    auto_one_filename_ = on ? file_name : std::string();
    auto_mode_ = on;
}
std::string AbstractStep::get_auto_one_filename() {
    std::lock_guard<std::mutex> lock(auto_one_mutex_);
    return auto_one_filename_;
}

std::string FormatMessage127(const char* format, ...) {
    char buffer[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace kolvan
}  // namespace dorvel
