// The engine's message logger: the one road by which the steps, their work
// objects and the core report events to the user. Every accepted message
// becomes a line of the day's message log (W/logs/YYYY-MM-DD.log, ISO-8859-1),
// a record of the diagnostic log, and one call of the registered sink.
//
// Daily message log: "KVQ: " + library version each time the process opens a
// day's file; then one line per message, "%lu|%d|%d|%d|%lu|%s|%s" (time, level,
// class, origin, code, subject, text), cut at 1023 bytes. A '|' or a control
// character (C0, DEL and U+0080 to U+009F) inside the subject or the text is
// written as a blank, so a text can neither start a line nor make a field of
// its own for the log viewer. The day's files are created 0600 in W/logs,
// which is reached without following a link (AbstractStep::OpenFolder).
// Each record is written whole or not at all: a write that fails part of the
// way (a full disk) is cut off again, under a lock on the file that the
// loggers of other processes writing the same day's file take too. A file that
// does not end in a line feed (a record cut by a crash) gets one before the
// next record.
// A day's file that cannot be opened (a link or a folder in its place, no
// permission) or written gives, once, an ERROR record of the diagnostic log and
// an error event (mlError, mcSystem, the message's origin, the errno as code,
// the day's file as subject, message 68) passed straight to the sink (also for
// a response message held back from it), never to the day's file; it is given
// again after the day's file was written once more, or on the next day. The messages still reach the diagnostic log and the sink,
// and each later message tries the file again.
//
// Threads: Log runs on a run's worker thread (one run at a time); the sink it
// calls runs the application's callback on the main thread and returns when
// that has run. No lock of the logger is held while the sink is called or while
// a diagnostic record is written. AddSystemLogger and RemoveSystemLogger run on
// the main thread while a worker may be logging; they never wait for a write of
// the day's file, and a sink is kept alive for the call that uses it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Handles.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "model/LogMessage.h"

namespace dorvel {
namespace kolvan {

class Kolvan;
class ClientConfig;

// The sink through which messages leave the engine (the C interface's AppLogger).
class IKolvanSystemLogger {
public:
    // Called on the logging thread; must not throw.
    virtual void Log(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, long code,
                     std::string subject, std::string text) noexcept = 0;

protected:
    // Sinks are destroyed through their own type (the logger holds a shared
    // pointer made for the concrete sink).
    ~IKolvanSystemLogger() = default;
};

// A diagnostic sink that drops records below a minimum level and passes the
// others to its target, one record at a time. Any thread.
class FilteringLogger : public dorvel::log::BaseLogger {
public:
    FilteringLogger(unsigned min_level, dorvel::log::BaseLogger* target);
    bool sendLogMessage(dorvel::log::LogData* data) override;
    // Below the minimum level: no record is built at all.
    bool wants(unsigned level) const override;
    ~FilteringLogger() override;

    void set_min_level(unsigned level);
    unsigned get_min_level() const;

private:
    std::mutex mutex_;  // one record at a time reaches the target
    std::atomic<unsigned> min_level_;
    dorvel::log::BaseLogger* target_;  // not owned
};

class KolvanLogger {
public:
    // Installs the process-wide diagnostic sink: the size-rotated diagnostic log
    // (application-data folder, "kolvan.log", 1 MiB, 5 files) behind a filter at
    // min_level. The file sink is created once per process; a later logger
    // (a start-up tried again) reuses it and only sets the filter's level.
    KolvanLogger(std::shared_ptr<Kolvan> core, unsigned min_level);
    ~KolvanLogger();
    KolvanLogger(const KolvanLogger&) = delete;
    KolvanLogger& operator=(const KolvanLogger&) = delete;

    // Makes the sink the one sink (an empty pointer removes it).
    void AddSystemLogger(std::shared_ptr<IKolvanSystemLogger> sink);
    // Removes the sink only when it is the one registered.
    void RemoveSystemLogger(const std::shared_ptr<IKolvanSystemLogger>& sink);

    void Log(const std::shared_ptr<LogMessage>& message);
    void Log(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, long code,
             std::string subject, std::string text);

    static unsigned ConvertLogLevel(tagMsgLevel level);

    dorvel::common::Path get_internal_log_path() const { return internal_log_path_; }

    // Breaks the link to the core (see ClientConfig::DropCore).
    void DropCore();

private:
    // The day's file: held while it is opened and written, by Log alone.
    std::mutex file_mutex_;
    dorvel::common::Path log_path_;
    std::string log_path_text_;  // log_path_ as a text
    dorvel::common::Path internal_log_path_;
    // Appends one record to the day's file, whole or not at all: the header
    // line still owed, then the message's line; first a line feed when the
    // file does not end in one after an opening or a failed write. 0 or the
    // errno.
    int Append(const std::string& line);

    dorvel::common::UniqueFd log_folder_fd_;  // W/logs, while log_fd_ is open
    dorvel::common::UniqueFd log_fd_;         // the day's file, opened for appending
    bool check_end_ = false;           // whether the file may end inside a line
    bool header_owed_ = false;         // the opening's header line is not written yet
    std::string header_;               // "KVQ: " + library version, line feed
    FilteringLogger* filter_ = nullptr;  // process-wide, never deleted
    std::string failed_day_;  // the day whose file could not be written (reported once)
    // The sink and the core: held only to copy them in or out, so that the main
    // thread never waits for a write of the day's file.
    std::mutex state_mutex_;
    std::shared_ptr<IKolvanSystemLogger> system_logger_;
    std::shared_ptr<Kolvan> core_;
    std::shared_ptr<ClientConfig> config_;
};

using KolvanLoggerPtr = std::shared_ptr<KolvanLogger>;

}  // namespace kolvan
}  // namespace dorvel
