// The diagnostic logger: one record per statement, handed to the process-wide sink.
//
// Records are written from every thread; a record is handed to the sink under
// Logger::lock(), so a sink sees one record at a time. The statement macros ask
// the sink first whether it takes the level (BaseLogger::wants): a record that
// would be dropped is never built, and what the statement streams into it is
// not evaluated. Every record is one line:
// a control character inside it (a line break of an outside text, say) is
// written as a blank, and only the record's own end of line stays. The log
// files are created readable and writable by their owner only (0600).
#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace dorvel {
namespace log {

enum : unsigned {
    kTrace = 0,
    kDebug = 1,
    kInfo = 2,
    kWarn = 3,
    kError = 4,
    kFatal = 5,
};

// The record's text with every control character (below 0x20, and 0x7F) written
// as a blank, but for the one line feed that ends it.
std::string OneLineRecord(std::string text);

// One record.
class LogData {
public:
    explicit LogData(unsigned level);
    virtual ~LogData();

    std::ostringstream text_;
    uint32_t level_;
    unsigned line_ = 0;
    const char* file_ = nullptr;
    const char* baseName_ = nullptr;
    time_t time_ = 0;
    struct tm localTime_ {};
    uint64_t tag_ = 0;
    // Set by LogMessage once the text is one line (as OneLineRecord makes
    // it): a sink then writes it without looking at it again.
    bool oneLine_ = false;
};

// A sink. Answering true leaves the record to the caller; false means the sink
// took it and frees it itself.
class BaseLogger {
public:
    virtual bool sendLogMessage(LogData* data) = 0;
    // Whether a record of the level would be kept; one that would not is
    // never built by the statement macros. Every level by default.
    virtual bool wants(unsigned level) const;
    virtual ~BaseLogger();
};

class VoidLogger : public BaseLogger {
public:
    bool sendLogMessage(LogData* data) override;
    bool wants(unsigned level) const override;
};

class OstreamLogger : public BaseLogger {
public:
    explicit OstreamLogger(std::ostream& stream);
    bool sendLogMessage(LogData* data) override;

protected:
    std::ostream* stream_;
};

class StdErrLogger : public OstreamLogger {
public:
    StdErrLogger();
};

class StringLogger : public OstreamLogger {
public:
    StringLogger();
    std::string getString() const;
    void clear();

private:
    std::ostringstream buffer_;
};

// A log file: created with mode 0600 when missing; an existing one loses the
// rights of group and others when it is opened.
class FileLogger : public OstreamLogger {
public:
    FileLogger();
    FileLogger(const std::string& name, bool append);
    void SetFile(const std::string& name, bool append);
    bool IsReady() const;
    const std::string& GetFile() const { return name_; }

protected:
    std::string name_;
    std::ofstream file_;
};

// A file that is renamed to "<name>.0" once it grows over a maximum size; older
// copies shift up to "<name>.<copies-1>". The copies keep the mode 0600.
// The file's length is counted as the records are written (taken from the
// file when it is opened), so that a record costs no seek.
class SizeRotateFileLogger : public FileLogger {
public:
    SizeRotateFileLogger(const std::string& name, unsigned long maxSize, unsigned long copies,
                         bool append);
    bool sendLogMessage(LogData* data) override;
    void rotateLog();

private:
    // Opens the file (as SetFile) and takes its length.
    void Open(bool append);
    uint64_t maxSize_;
    unsigned copies_;
    uint64_t size_ = 0;
};

struct LoggerInfo {
    BaseLogger* logger;
    bool owned;
};

class MultiplexLogger : public BaseLogger {
public:
    MultiplexLogger();
    explicit MultiplexLogger(BaseLogger* logger);
    explicit MultiplexLogger(BaseLogger& logger);
    MultiplexLogger(BaseLogger* logger, bool owned);
    MultiplexLogger(BaseLogger* first, BaseLogger* second);
    MultiplexLogger(BaseLogger* first, bool firstOwned, BaseLogger* second, bool secondOwned);
    ~MultiplexLogger() override;
    MultiplexLogger(const MultiplexLogger&) = delete;
    MultiplexLogger& operator=(const MultiplexLogger&) = delete;

    void addLogger(BaseLogger* logger, bool owned);
    bool sendLogMessage(LogData* data) override;
    // Whether any of its sinks wants the level.
    bool wants(unsigned level) const override;

private:
    std::vector<LoggerInfo> loggers_;
};

// Holder of the process-wide sink (not owned).
class Logger {
public:
    static BaseLogger* getLogger();
    static void initLogger(BaseLogger* logger);
    static std::recursive_mutex& lock();

private:
    static BaseLogger* logger_;
};

// Builds one record within one statement and hands it to the sink when it ends.
class LogMessage {
public:
    LogMessage(const char* file, unsigned line, unsigned level, BaseLogger& logger);
    LogMessage(unsigned long tag, const char* file, unsigned line, unsigned level,
               BaseLogger* logger);
    virtual ~LogMessage();
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    std::ostream& stream();
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void flush();

    static const char* getLevelName(unsigned level);
    static bool getSetFatal(bool get, bool value);

private:
    void init(unsigned long tag, const char* file, unsigned line, unsigned level);
    void initLogMessage();

    BaseLogger* logger_;
    LogData* data_ = nullptr;
    bool flushed_ = false;
    bool answer_ = false;
};

namespace helpers {
class VoidStreamClass {
public:
    VoidStreamClass() {}
    void operator&(std::ostream&) {}
};
}  // namespace helpers

}  // namespace log
}  // namespace dorvel

// One record from the file and line, built only when the sink wants its level
// (a FATAL record always, for the fatal flag):
//   KV_LOG(kDebug) << "text " << value;
// (a loop that runs once or never, so that the statement stays one statement
// in every context, an if without braces included).
#define KV_LOG_AT(file, level)                                                                   \
    for (::dorvel::log::BaseLogger* kv_log_sink_ = ::dorvel::log::Logger::getLogger();          \
         kv_log_sink_ && ((level) >= ::dorvel::log::kFatal || kv_log_sink_->wants(level));       \
         kv_log_sink_ = nullptr)                                                                 \
    ::dorvel::log::LogMessage((file), __LINE__, (level), *kv_log_sink_).stream()
#define KV_LOG(level) KV_LOG_AT(__FILE__, level)
#define KV_TRACE KV_LOG(::dorvel::log::kTrace)
#define KV_DEBUG KV_LOG(::dorvel::log::kDebug)
#define KV_INFO KV_LOG(::dorvel::log::kInfo)
#define KV_WARN KV_LOG(::dorvel::log::kWarn)
#define KV_ERROR KV_LOG(::dorvel::log::kError)
#define KV_FATAL KV_LOG(::dorvel::log::kFatal)
