#include "engine/KolvanLogger.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "engine/ClientConfig.h"
#include "engine/Clock.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "foundation/File.h"
#include "foundation/Utf8String.h"
#include "transport/ClientIdentity.h"

namespace dorvel {
namespace kolvan {

using dorvel::common::Path;

// ---------------------------------------------------------------- FilteringLogger

FilteringLogger::FilteringLogger(unsigned min_level, dorvel::log::BaseLogger* target)
    : min_level_(min_level), target_(target) {}

FilteringLogger::~FilteringLogger() {}

bool FilteringLogger::sendLogMessage(dorvel::log::LogData* data) {
    if (data->level_ < min_level_.load()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return target_ ? target_->sendLogMessage(data) : true;
}

void FilteringLogger::set_min_level(unsigned level) { min_level_ = level; }
unsigned FilteringLogger::get_min_level() const { return min_level_; }

// ---------------------------------------------------------------- KolvanLogger

namespace {

// The diagnostic sink of the process: made by the first logger and kept for
// the life of the process, so that a start-up tried again does not open a
// second rotating file on the same diagnostic log.
std::mutex sink_mutex;
FilteringLogger* process_filter = nullptr;

FilteringLogger* ProcessFilter(const Path& file, unsigned min_level) {
    std::lock_guard<std::mutex> lock(sink_mutex);
    if (!process_filter) {
        auto* rotating = new dorvel::log::SizeRotateFileLogger(file.ToString(), 1048576, 5, true);
        process_filter = new FilteringLogger(min_level, rotating);
    } else {
        process_filter->set_min_level(min_level);
    }
    return process_filter;
}

// A line break inside a field would start a line of its own in the day's file.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace

KolvanLogger::KolvanLogger(std::shared_ptr<Kolvan> core, unsigned min_level)
    : core_(std::move(core)) {
    config_ = core_->get_config();
    internal_log_path_ = config_->get_path_app_data();
    internal_log_path_.SetFileName("kolvan.log");
    filter_ = ProcessFilter(internal_log_path_, min_level);
    dorvel::log::Logger::initLogger(filter_);
}

KolvanLogger::~KolvanLogger() {
    std::lock_guard<std::mutex> lock(file_mutex_);
    log_stream_.close();
}

void KolvanLogger::DropCore() {
    std::shared_ptr<Kolvan> core;
    std::shared_ptr<ClientConfig> config;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        core.swap(core_);
        config.swap(config_);
    }
}

void KolvanLogger::AddSystemLogger(std::shared_ptr<IKolvanSystemLogger> sink) {
    std::shared_ptr<IKolvanSystemLogger> previous;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (sink == system_logger_) return;
        previous.swap(system_logger_);
        system_logger_ = std::move(sink);
    }
    // The sink held before goes here, outside the lock.
}

void KolvanLogger::RemoveSystemLogger(const std::shared_ptr<IKolvanSystemLogger>& sink) {
    std::shared_ptr<IKolvanSystemLogger> previous;
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (sink && sink == system_logger_) previous.swap(system_logger_);
}

unsigned KolvanLogger::ConvertLogLevel(tagMsgLevel level) {
    switch (static_cast<uint32_t>(level)) {
        case mlDebug: return dorvel::log::kDebug;
        case mlInfo: return dorvel::log::kInfo;
        case mlWarning: return dorvel::log::kWarn;
        case mlError: return dorvel::log::kError;
        case mlFatal: return dorvel::log::kFatal;
        default: return dorvel::log::kError;
    }
}

void KolvanLogger::Log(const std::shared_ptr<LogMessage>& message) {
    if (!message) return;
    Log(message->level, message->cls, message->origin, static_cast<long>(message->code),
        message->subject, message->text);
}

void KolvanLogger::Log(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, long code,
                       std::string subject, std::string text) {
    std::shared_ptr<Kolvan> core;
    std::shared_ptr<ClientConfig> config;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        core = core_;
        config = config_;
    }
    if (!core || !config) return;
    if (static_cast<int32_t>(level) <= 0 && !config->get_debug()) return;

    const std::time_t now = Now();
    struct tm local {};
    localtime_r(&now, &local);
    char date[32];
    std::snprintf(date, sizeof date, "%d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    const Path folder = config->get_path_log();
    Path day(folder);
    day.SetFileName(std::string(date) + ".log");
    const std::string day_text = day.ToString();

    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "%lu|%d|%d|%d|%lu|%s|%s", static_cast<unsigned long>(now),
                  static_cast<int>(level), static_cast<int>(cls), static_cast<int>(origin),
                  static_cast<unsigned long>(code), OneLine(subject).c_str(), OneLine(text).c_str());
    const std::string line(buffer);

    std::string failure;  // the day's file could not be opened or written (once per day)
    {
        std::lock_guard<std::mutex> lock(file_mutex_);
        int error = 0;
        if (day_text != log_path_.ToString()) {
            dorvel::common::File(folder).CreateDirs(kPrivateFolderMode);
            log_stream_.close();
            log_stream_.clear();
            errno = 0;
            log_stream_.open(day_text, std::ios::out | std::ios::app | std::ios::binary);
            if (!log_stream_) error = errno;
            log_stream_ << "KVQ: " << core->get_lib_version() << '\n';
            log_stream_.flush();
        }
        if (log_stream_) {
            errno = 0;
            log_stream_ << dorvel::common::Utf8String(line, dorvel::common::Utf8String::Detect).ISO()
                        << '\n';
            log_stream_.flush();
            if (!log_stream_) error = errno;
        }
        if (!log_stream_ && failed_day_ != day_text) {
            failed_day_ = day_text;
            failure = error ? SysErrText(error) : std::string("write failed");
        }
        log_path_ = day;
    }
    core->set_session(date);

    if (!failure.empty()) {
        KV_UERROR("kolvan_logger") << "[KolvanLogger::Log][the message log " << day_text
                                   << " cannot be written: " << failure
                                   << "][the day's messages reach only the diagnostic log]";
    }
    if (filter_) dorvel::log::LogMessage("log.cpp", __LINE__, ConvertLogLevel(level), *filter_).stream()
                     << line;

    std::shared_ptr<IKolvanSystemLogger> sink;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        sink = system_logger_;
    }
    if (sink && (static_cast<int32_t>(origin) < moPDownloader || core->get_response_messages_enabled()))
        sink->Log(level, cls, origin, code, std::move(subject), std::move(text));
}

}  // namespace kolvan
}  // namespace dorvel
