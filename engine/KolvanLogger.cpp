#include "engine/KolvanLogger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "foundation/Localize.h"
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

bool IsAscii(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Whether the byte may not stand in a field of the day's file (ISO-8859-1): the
// field separator, a control character of either block, or DEL.
bool IsNoFieldByte(unsigned char c) { return c == '|' || c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The day file's line of a message (ISO-8859-1) with its line feed. Each text
// field is converted on its own and then holds no separator nor control
// character, whatever bytes the conversion made of it (a malformed sequence,
// or a letter beyond ISO-8859-1 of which only the low eight bits are kept,
// may come out as '|' or as a control character). A line of ASCII alone is
// the same in both encodings and was made clean by MessageLine already.
std::string IsoLine(const std::string& line, bool utf8) {
    if (IsAscii(line)) return line + "\n";
    using dorvel::common::Utf8String;
    const Utf8String::Encoding encoding = utf8 ? Utf8String::Utf8 : Utf8String::Iso;
    // The five numbers stand before the subject; the texts hold no '|' of
    // their own, so the next one (when the cut left it) begins the text.
    size_t start = 0;
    for (int i = 0; i < 5; ++i) start = line.find('|', start) + 1;
    std::string out = line.substr(0, start);
    for (size_t from = start; from <= line.size();) {
        const size_t bar = std::min(line.find('|', from), line.size());
        std::string field = Utf8String(line.substr(from, bar - from), encoding).ISO();
        for (char& c : field)
            if (IsNoFieldByte(static_cast<unsigned char>(c))) c = ' ';
        out += field;
        if (bar == line.size()) break;
        out += '|';
        from = bar + 1;
    }
    return out + "\n";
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

// A text up to its first NUL (as "%s" takes it).
std::string UpToNul(const std::string& text) { return text.substr(0, text.find('\0')); }

// Whether the message's line is UTF-8 (else ISO-8859-1), as the encoding is
// detected from the line's texts.
bool IsUtf8Line(const std::string& subject, const std::string& text) {
    return dorvel::common::Utf8String::IsUtf8(UpToNul(subject) + UpToNul(text));
}

// The message's line, "%lu|%d|%d|%d|%lu|%s|%s" cut at 1023 bytes as snprintf
// into the 1024-byte buffer cuts it; each text up to its first NUL, every '|'
// and every control character inside it (CR and LF, ESC, DEL, and those from
// U+0080 to U+009F: a two-byte sequence of UTF-8, a single byte of ISO-8859-1,
// as the line's encoding has it) written as one blank, so that a text can
// neither start a line nor make a field of its own. The letters of UTF-8 stay
// whole.
std::string MessageLine(unsigned long time, int level, int cls, int origin, unsigned long code,
                        const std::string& subject_text, const std::string& text_text, bool utf8) {
    const std::string subject = UpToNul(subject_text);
    const std::string text = UpToNul(text_text);
    constexpr std::size_t kMost = 1023;
    std::string line;
    line.reserve(64 + subject.size() + text.size());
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
        for (size_t i = 0; i < field.size(); ++i) {
            const auto c = static_cast<unsigned char>(field[i]);
            const auto next = i + 1 < field.size() ? static_cast<unsigned char>(field[i + 1]) : 0;
            if (utf8 && c == 0xC2 && next >= 0x80 && next <= 0x9F) {
                line += ' ';
                ++i;
            } else {
                line += IsNoFieldByte(c) && (c < 0x80 || !utf8) ? ' ' : char(c);
            }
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

namespace {

// The day file's lock among the processes that write it (this logger in each
// of them): held across one record's write and, when that fails, the cut back
// to where the record began. Without locks on the file system the record is
// written all the same.
class DayFileLock {
public:
    explicit DayFileLock(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                fd_ = -1;
                break;
            }
        }
    }
    ~DayFileLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    DayFileLock(const DayFileLock&) = delete;
    DayFileLock& operator=(const DayFileLock&) = delete;

private:
    int fd_;
};

}  // namespace

int KolvanLogger::Append(const std::string& line) {
    std::string bytes = header_owed_ ? header_ + line : line;
    const DayFileLock lock(log_fd_.get());
    struct stat st {};
    if (::fstat(log_fd_.get(), &st) != 0) return errno;
    const bool regular = S_ISREG(st.st_mode);
    if (check_end_ && regular && st.st_size > 0) {
        // The file is open for writing only: its last byte is read through a
        // descriptor of its own.
        char last = '\n';
        const dorvel::common::UniqueFd reader(::openat(log_folder_fd_.get(), log_path_.GetFileName().c_str(),
                                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!reader) return errno;
        if (::pread(reader.get(), &last, 1, st.st_size - 1) != 1) return errno ? errno : EIO;
        if (last != '\n') bytes.insert(bytes.begin(), '\n');
    }
    size_t written = 0;
    const int error = dorvel::common::durable::WriteAll(log_fd_.get(), bytes, &written);
    if (error != 0) {
        // Whole records or none: what a short write left (a full disk) is cut
        // off again, back to the size the file had before, unless the file
        // grew by more than this write meanwhile (a writer that does not
        // take the lock), whose record stays. Failing that, the next record
        // begins on a line of its own.
        struct stat now {};
        const bool cut = written == 0 ||
                         (regular && ::fstat(log_fd_.get(), &now) == 0 &&
                          now.st_size == st.st_size + static_cast<off_t>(written) &&
                          ::ftruncate(log_fd_.get(), st.st_size) == 0);
        if (!cut) check_end_ = true;
        return error;
    }
    check_end_ = false;
    header_owed_ = false;
    return 0;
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
    if (static_cast<int32_t>(level) <= 0 && !config->get_debug()) return;

    const std::time_t now = Now();
    struct tm local {};
    localtime_r(&now, &local);
    const std::string date = DayName(local);
    const Path folder = config->get_path_log();
    Path day(folder);
    day.SetFileName(date + ".log");
    const std::string day_text = day.ToString();

    const bool utf8 = IsUtf8Line(subject, text);
    const std::string line = MessageLine(static_cast<unsigned long>(now), static_cast<int>(level),
                                         static_cast<int>(cls), static_cast<int>(origin),
                                         static_cast<unsigned long>(code), subject, text, utf8);

    int failure = 0;  // why the day's file could not be opened or written (once per day)
    {
        std::lock_guard<std::mutex> lock(file_mutex_);
        int error = 0;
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
            if (!log_fd_ && error == 0) error = EIO;
            if (log_fd_) {
                check_end_ = true;
                // Written with the first record that finds room for it.
                header_owed_ = true;
                header_ = "KVQ: " + core->get_lib_version() + "\n";
            }
        }
        if (log_fd_ && error == 0) error = Append(IsoLine(line, utf8));
        if (error == 0) {
            failed_day_.clear();  // a later failure is reported again
        } else if (failed_day_ != day_text) {
            failed_day_ = day_text;
            failure = error;
        }
    }
    core->set_session(date);

    if (failure != 0) {
        KV_UERROR("kolvan_logger") << "[KolvanLogger::Log][the message log " << day_text
                                   << " cannot be written: " << SysErrText(failure)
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
    if (sink && (static_cast<int32_t>(origin) < moPDownloader || core->get_response_messages_enabled()))
        sink->Log(level, cls, origin, code, std::move(subject), std::move(text));
    // The user learns of it once (until a day's file is written again, or the
    // next day): an error event of its own, straight to the sink, since the
    // day's file that would take it is the one that fails.
    if (sink && failure != 0)
        sink->Log(mlError, mcSystem, origin, failure, day_text, dorvel::common::Localize::getString(68));
}

}  // namespace kolvan
}  // namespace dorvel
