/*
 * Writes engine messages to a log file per day, to the diagnostic log of the process and to an
 * optional system sink. Log builds one line from a message, appends it to the day file under
 * file_mutex_, and then hands the same line to the shared filter and the separate subject and text
 * to the sink. The core, the configuration and the sink are guarded by state_mutex_; Log copies
 * the pointers under it and works on the copies after letting it go. Once DropCore has run, Log
 * returns without writing anything.
 */
#include "engine/KolvanLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Clock.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "foundation/DurableFile.h"
#include "foundation/Utf8String.h"
#include "transport/ClientIdentity.h"

namespace dorvel {
namespace kolvan {

using dorvel::common::Path;

// ---------------------------------------------------------------- FilteringLogger

FilteringLogger::FilteringLogger(unsigned min_level, dorvel::log::BaseLogger* target)
    : min_level_(min_level), target_(target) {}

FilteringLogger::~FilteringLogger() {}

// A record below the threshold counts as handled, so the result is true, as it is without a
// target. The threshold is tested before the lock, so dropped records never wait for a slow write;
// the mutex lets one record at a time reach the target.
bool FilteringLogger::sendLogMessage(dorvel::log::LogData* data) {
    if (data->level_ < min_level_.load()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return target_ ? target_->sendLogMessage(data) : true;
}

bool FilteringLogger::wants(unsigned level) const { return level >= min_level_.load(); }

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
        // A later logger changes only the threshold, for the whole process; its file path goes
        // unused, because the sink stays on the path of the first.
        process_filter->set_min_level(min_level);
    }
    return process_filter;
}

// The day file's line of a message (ISO-8859-1) with its line feed; a line of
// ASCII alone is the same in both encodings.
std::string IsoLine(const std::string& line) {
    for (const char c : line)
        if (static_cast<unsigned char>(c) >= 0x80)
            return dorvel::common::Utf8String(line, dorvel::common::Utf8String::Detect).ISO() + "\n";
    return line + "\n";
}

// "%d-%02d-%02d" of the local day: the day's file name without extension.
std::string DayName(const struct tm& local) {
    // 7 March 2024 has tm_year 124 and tm_mon 2, which gives "2024-03-07". The zero padding makes
    // the names sort by date.
    char date[32];
    char* p = std::to_chars(date, date + 16, local.tm_year + 1900).ptr;
    for (const int value : {local.tm_mon + 1, local.tm_mday}) {
        *p++ = '-';
        if (value >= 0 && value < 10) *p++ = '0';
        p = std::to_chars(p, date + sizeof date, value).ptr;
    }
    return std::string(date, p);
}

// The message's line, "%lu|%d|%d|%d|%lu|%s|%s" cut at 1023 bytes as snprintf
// into the 1024-byte buffer cuts it; each text up to its first NUL, a CR or
// LF inside it written as a blank, so that it cannot start a line.
std::string MessageLine(unsigned long time, int level, int cls, int origin, unsigned long code,
                        const std::string& subject, const std::string& text) {
    // The cut counts bytes before the line feed, which IsoLine adds later, so a cut line still
    // ends properly.
    constexpr std::size_t kMost = 1023;
    std::string line;
    line.reserve(64 + subject.size() + text.size());
    // Room for the longest 64-bit number, 20 characters with its sign, so to_chars cannot fail
    // here.
    char number[24];
    const auto add = [&](auto value) {
        line.append(number, std::to_chars(number, number + sizeof number, value).ptr);
        line += '|';
    };
    add(time);
    add(level);
    add(cls);
    add(origin);
    add(code);
    const auto addText = [&](const std::string& field) {
        for (const char c : field) {
            if (c == '\0') break;
            line += c == '\r' || c == '\n' ? ' ' : c;
        }
    };
    addText(subject);
    line += '|';
    addText(text);
    if (line.size() > kMost) line.resize(kMost);
    return line;
}

}  // namespace

// Needs a core that already has its configuration, since the path of the diagnostic log comes from
// there. The logger keeps both alive until DropCore or its own end.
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
    log_fd_.reset();
}

// Appends to the open day file and returns 0 or an errno value. The caller holds file_mutex_ and
// has log_fd_ open. While check_end_ is set, the last byte of the file is looked at first: if a
// cut write left "12|ab" there, a line feed goes in front of the new bytes, so that the two do not
// run together.
int KolvanLogger::Append(std::string bytes) {
    if (check_end_) {
        struct stat st {};
        // Stays a line feed for an empty or non-regular file, which then gets no extra one.
        char last = '\n';
        if (::fstat(log_fd_.get(), &st) != 0) return errno;
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            // The file is open for writing only: its last byte is read through
            // a descriptor of its own.
            const dorvel::common::UniqueFd reader(
                ::openat(log_folder_fd_.get(), log_path_.GetFileName().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!reader) return errno;
            // A read of no bytes sets no errno; EIO keeps that from being returned as 0, which
            // means success. check_end_ remains set, so the next message looks again.
            if (::pread(reader.get(), &last, 1, st.st_size - 1) != 1) return errno ? errno : EIO;
        }
        if (last != '\n') bytes.insert(bytes.begin(), '\n');
        check_end_ = false;
    }
    const int error = dorvel::common::durable::WriteAll(log_fd_.get(), bytes);
    // A write that failed may have left part of its line.
    if (error != 0) check_end_ = true;
    return error;
}

// The references are swapped out under the lock and released after it, so a destructor they
// trigger cannot meet a held state_mutex_. A Log call already under way finishes on its own
// copies.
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
    // Declared before the lock, hence destroyed after it: the removed sink is released with
    // state_mutex_ free. A sink that has since been replaced by another leaves the current one in
    // place.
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
        // An unknown level ranks as an error.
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
    // Levels of zero or below reach none of the three outputs unless debug is on.
    if (static_cast<int32_t>(level) <= 0 && !config->get_debug()) return;

    const std::time_t now = Now();
    struct tm local {};
    localtime_r(&now, &local);
    const std::string date = DayName(local);
    const Path folder = config->get_path_log();
    Path day(folder);
    day.SetFileName(date + ".log");
    const std::string day_text = day.ToString();

    const std::string line = MessageLine(static_cast<unsigned long>(now), static_cast<int>(level),
                                         static_cast<int>(cls), static_cast<int>(origin),
                                         static_cast<unsigned long>(code), subject, text);

    std::string failure;  // the day's file could not be opened or written (once per day)
    {
        std::lock_guard<std::mutex> lock(file_mutex_);
        int error = 0;
        // A new day or a changed log folder gives another path; closing both descriptors makes the
        // code below open the new file.
        if (day_text != log_path_text_) {
            log_fd_.reset();
            log_folder_fd_.reset();
        }
        log_path_ = day;
        log_path_text_ = day_text;
        if (!log_fd_) {
            // Tried again at each message while it cannot be opened.
            StepFolder logs = AbstractStep::OpenFolder(config.get(), folder, true, false);
            error = logs.error;
            if (logs.fd) {
                log_fd_.reset(::openat(logs.fd.get(), day.GetFileName().c_str(),
                                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!log_fd_) error = errno;
                log_folder_fd_ = std::move(logs.fd);
            }
            if (log_fd_) {
                // The file may exist from an earlier run and end in a partial line, so its end is
                // checked before the header. The header is written at each opening, so one day
                // file can hold several.
                check_end_ = true;
                error = Append("KVQ: " + core->get_lib_version() + "\n");
            }
        }
        if (log_fd_ && error == 0) error = Append(IsoLine(line));
        // Remembering the path limits the report to one per day file, though each message still
        // tries to write. The report itself waits until file_mutex_ is free.
        if (error != 0 && failed_day_ != day_text) {
            failed_day_ = day_text;
            failure = SysErrText(error);
        }
    }
    core->set_session(date);

    if (!failure.empty()) {
        KV_UERROR("kolvan_logger") << "[KolvanLogger::Log][the message log " << day_text
                                   << " cannot be written: " << failure
                                   << "][the day's messages reach only the diagnostic log]";
    }
    const unsigned diagnostic = ConvertLogLevel(level);
    if (filter_ && filter_->wants(diagnostic))
        dorvel::log::LogMessage("log.cpp", __LINE__, diagnostic, *filter_).stream() << line;

    std::shared_ptr<IKolvanSystemLogger> sink;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        sink = system_logger_;
    }
    // Origins from moPDownloader on pass only with response messages enabled. The sink gets the
    // full texts, not the cut line, and runs outside both locks, so it may add or remove a sink
    // itself. Moving the strings is fine as this is their last use.
    if (sink && (static_cast<int32_t>(origin) < moPDownloader || core->get_response_messages_enabled()))
        sink->Log(level, cls, origin, code, std::move(subject), std::move(text));
}

}  // namespace kolvan
}  // namespace dorvel
