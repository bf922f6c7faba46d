#include "foundation/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

namespace dorvel {
namespace log {

LogData::LogData(unsigned level) : level_(level) {}
LogData::~LogData() {}

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Only its owner may read the diagnostic log and its copies.
constexpr mode_t kLogFileMode = 0600;

// Creates the file with kLogFileMode when it is missing and takes the rights of
// others away from one that exists (a log written before they were). Leaves
// the file closed; a name that cannot be opened is left to the caller's open.
void PrepareLogFile(const std::string& name) {
    int fd;
    do {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, kLogFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0)
        (void)fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

}  // namespace

std::string OneLineRecord(std::string text) {
    const size_t end = (!text.empty() && text.back() == '\n') ? text.size() - 1 : text.size();
    for (size_t i = 0; i < end; ++i)
        if (IsControl(static_cast<unsigned char>(text[i]))) text[i] = ' ';
    return text;
}

namespace {

// Whether OneLineRecord would change the text.
bool IsOneLine(std::string_view text) {
    const size_t end = (!text.empty() && text.back() == '\n') ? text.size() - 1 : text.size();
    for (size_t i = 0; i < end; ++i)
        if (IsControl(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Writes the record to the stream as one line (written as it is when it is
// one already, without a copy).
void WriteOneLine(std::ostream& stream, const LogData& data) {
    const std::string_view text = data.text_.view();
    if (data.oneLine_ || IsOneLine(text)) {
        stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    } else {
        const std::string line = OneLineRecord(std::string(text));
        stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
}

}  // namespace

BaseLogger::~BaseLogger() {}

bool BaseLogger::wants(unsigned) const { return true; }

bool VoidLogger::sendLogMessage(LogData*) { return true; }
bool VoidLogger::wants(unsigned) const { return false; }

OstreamLogger::OstreamLogger(std::ostream& stream) : stream_(&stream) {}

bool OstreamLogger::sendLogMessage(LogData* data) {
    WriteOneLine(*stream_, *data);
    stream_->flush();
    return true;
}

StdErrLogger::StdErrLogger() : OstreamLogger(std::cerr) {}

StringLogger::StringLogger() : OstreamLogger(buffer_) {}
std::string StringLogger::getString() const { return buffer_.str(); }
void StringLogger::clear() {
    buffer_.str(std::string());
    buffer_.clear();
}

FileLogger::FileLogger() : OstreamLogger(file_) {}

FileLogger::FileLogger(const std::string& name, bool append) : OstreamLogger(file_), name_(name) {
    SetFile(name, append);
}

void FileLogger::SetFile(const std::string& name, bool append) {
    name_ = name;
    if (file_.is_open()) file_.close();
    file_.clear();
    PrepareLogFile(name_);
    file_.open(name_, append ? (std::ios::out | std::ios::app) : (std::ios::out | std::ios::trunc));
}

bool FileLogger::IsReady() const { return file_.good() && file_.is_open(); }

SizeRotateFileLogger::SizeRotateFileLogger(const std::string& name, unsigned long maxSize,
                                           unsigned long copies, bool append)
    : FileLogger(), maxSize_(maxSize), copies_(copies == 0 ? 1u : unsigned(copies)) {
    name_ = name;
    Open(append);
}

void SizeRotateFileLogger::Open(bool append) {
    SetFile(name_, append);
    struct stat st;
    size_ = IsReady() && append && ::stat(name_.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                ? static_cast<uint64_t>(st.st_size)
                : 0;
}

bool SizeRotateFileLogger::sendLogMessage(LogData* data) {
    // A file that could not be opened (or went bad) is opened again before the
    // record is written; it is never rotated for that reason alone, which would
    // push every good copy out after a handful of records.
    if (!IsReady()) Open(true);
    WriteOneLine(file_, *data);
    file_.flush();
    if (IsReady()) {
        size_ += data->text_.view().size();
        if (size_ > maxSize_) rotateLog();
    }
    return true;
}

void SizeRotateFileLogger::rotateLog() {
    char from[1024];
    char to[1024];
    for (unsigned i = copies_ - 1; i >= 1; --i) {
        std::snprintf(from, sizeof from, "%s.%d", name_.c_str(), int(i - 1));
        std::snprintf(to, sizeof to, "%s.%d", name_.c_str(), int(i));
        // A copy left from a log that others could read is closed to them too.
        if (std::rename(from, to) == 0) (void)::chmod(to, kLogFileMode);
    }
    file_.close();
    std::snprintf(to, sizeof to, "%s.0", name_.c_str());
    if (std::rename(name_.c_str(), to) == 0) (void)::chmod(to, kLogFileMode);
    Open(false);
}

MultiplexLogger::MultiplexLogger() {}
MultiplexLogger::MultiplexLogger(BaseLogger* logger) { addLogger(logger, false); }
MultiplexLogger::MultiplexLogger(BaseLogger& logger) { addLogger(&logger, false); }
MultiplexLogger::MultiplexLogger(BaseLogger* logger, bool owned) { addLogger(logger, owned); }
MultiplexLogger::MultiplexLogger(BaseLogger* first, BaseLogger* second) {
    addLogger(first, false);
    addLogger(second, false);
}
MultiplexLogger::MultiplexLogger(BaseLogger* first, bool firstOwned, BaseLogger* second,
                                 bool secondOwned) {
    addLogger(first, firstOwned);
    addLogger(second, secondOwned);
}

MultiplexLogger::~MultiplexLogger() {
    for (auto& info : loggers_)
        if (info.owned) delete info.logger;
}

void MultiplexLogger::addLogger(BaseLogger* logger, bool owned) { loggers_.push_back({logger, owned}); }

bool MultiplexLogger::wants(unsigned level) const {
    for (const auto& info : loggers_)
        if (info.logger->wants(level)) return true;
    return false;
}

bool MultiplexLogger::sendLogMessage(LogData* data) {
    for (auto& info : loggers_) {
        if (!info.logger->sendLogMessage(data)) return false;
    }
    return true;
}

BaseLogger* Logger::logger_ = nullptr;

std::recursive_mutex& Logger::lock() {
    static std::recursive_mutex mutex;
    return mutex;
}

BaseLogger* Logger::getLogger() {
    std::lock_guard<std::recursive_mutex> guard(lock());
    // One fallback for the process, never destroyed: records written while the
    // process ends still find it, and replacing it loses nothing.
    static BaseLogger* const fallback = new VoidLogger();
    if (!logger_) logger_ = fallback;
    return logger_;
}

void Logger::initLogger(BaseLogger* logger) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    logger_ = logger;
}

LogMessage::LogMessage(const char* file, unsigned line, unsigned level, BaseLogger& logger)
    : logger_(&logger) {
    init(0, file, line, level);
}

LogMessage::LogMessage(unsigned long tag, const char* file, unsigned line, unsigned level,
                       BaseLogger* logger)
    : logger_(logger) {
    init(tag, file, line, level);
}

LogMessage::~LogMessage() {
    flush();
    if (answer_ && data_) delete data_;
}

void LogMessage::init(unsigned long tag, const char* file, unsigned line, unsigned level) {
    data_ = new LogData(level);
    flushed_ = false;
    answer_ = false;
    data_->file_ = file ? file : "";
    const char* slash = std::strrchr(data_->file_, '/');
    data_->baseName_ = slash ? slash + 1 : data_->file_;
    data_->line_ = line;
    data_->time_ = std::time(nullptr);
    data_->tag_ = tag;
    localtime_r(&data_->time_, &data_->localTime_);
    initLogMessage();
}

namespace {

// Two digits of a value from 0 to 99.
char* TwoDigits(char* out, int value) {
    out[0] = char('0' + value / 10 % 10);
    out[1] = char('0' + value % 10);
    return out + 2;
}

}  // namespace

void LogMessage::initLogMessage() {
    // "[%d.%m.%y %H:%M:%S] " as strftime writes it (the fields spelled out, so
    // that the process locale never changes the header), the level padded to
    // five characters, the tag, the file's base name and the line.
    const struct tm& t = data_->localTime_;
    char head[64];
    char* p = head;
    *p++ = '[';
    p = TwoDigits(p, t.tm_mday);
    *p++ = '.';
    p = TwoDigits(p, t.tm_mon + 1);
    *p++ = '.';
    p = TwoDigits(p, (t.tm_year % 100 + 100) % 100);
    *p++ = ' ';
    p = TwoDigits(p, t.tm_hour);
    *p++ = ':';
    p = TwoDigits(p, t.tm_min);
    *p++ = ':';
    p = TwoDigits(p, t.tm_sec);
    *p++ = ']';
    *p++ = ' ';
    const char* level = getLevelName(data_->level_);
    const size_t length = std::strlen(level);
    std::memcpy(p, level, length);
    p += length;
    for (size_t i = length; i < 5; ++i) *p++ = ' ';
    std::memcpy(p, " - ", 3);
    p += 3;
    p = std::to_chars(p, head + sizeof head, data_->tag_).ptr;
    *p++ = ' ';
    data_->text_.write(head, p - head);
    data_->text_ << data_->baseName_;
    p = head;
    *p++ = '(';
    p = std::to_chars(p, head + sizeof head, data_->line_).ptr;
    std::memcpy(p, "): ", 3);
    p += 3;
    data_->text_.write(head, p - head);
}

std::ostream& LogMessage::stream() { return data_->text_; }

void LogMessage::log(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0 || n > 1023) {
        // Too long (or not formattable): keep the first 1020 characters and mark the cut.
        if (n < 0) std::memset(buffer, ' ', 1020);
        buffer[1020] = '.';
        buffer[1021] = '.';
        buffer[1022] = '.';
        buffer[1023] = '\0';
        n = 1023;
    }
    data_->text_.write(buffer, n);
}

void LogMessage::flush() {
    if (flushed_ || !data_) return;
    // Outside texts (fault texts, answer ids, file names) may hold line breaks:
    // each record stays one line, whatever sink takes it.
    if (data_->text_.view().empty() || data_->text_.view().back() != '\n') data_->text_ << '\n';
    if (!IsOneLine(data_->text_.view())) {
        data_->text_.str(OneLineRecord(data_->text_.str()));
        data_->text_.seekp(0, std::ios::end);
    }
    data_->oneLine_ = true;
    const unsigned level = data_->level_;
    {
        std::lock_guard<std::recursive_mutex> guard(Logger::lock());
        answer_ = logger_->sendLogMessage(data_);
    }
    flushed_ = true;
    if (level == kFatal) getSetFatal(false, true);
}

const char* LogMessage::getLevelName(unsigned level) {
    switch (level) {
        case kTrace: return "TRACE";
        case kDebug: return "DEBUG";
        case kInfo: return "INFO";
        case kWarn: return "WARN";
        case kError: return "ERROR";
        case kFatal: return "FATAL";
        default: return "OTHER";
    }
}

bool LogMessage::getSetFatal(bool get, bool value) {
    static std::atomic<bool> fatalFlag_{false};
    if (get) return fatalFlag_;
    fatalFlag_ = value;
    return value;
}

}  // namespace log
}  // namespace dorvel
