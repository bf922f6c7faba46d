// The duplicate log: the summaries of the invoices the Trust Center accepted,
// so that none is sent twice. Held in memory for the whole process and mirrored
// in the work folder's file "kolvan.log":
//
//   kvdl-1.1
//   <ID>|<Amount>|<time>|<ZSR>|<EAN>|<Timestamp>|<0 or 1>
//
// Every line ends with LF; fields are the summary's bytes, empty ones included,
// with no quoting; <time> is when the entry was added, in seconds since the
// epoch. DateEnd and ESR are not kept in the file.
//
// The ordered form of the file, which Save writes, is the header and one line
// per entry younger than 30 days, ordered by ID (byte-wise; equal IDs in the
// order added). Between two saves, Add appends the line of each new entry to
// the end of the file, so that a run over many invoices costs linear time and
// every accepted invoice is on disk before the next is sent: the file then holds
// the header, the lines of the last save (or, after a load, the lines as they
// were read), then the added lines in the order added. Reading either form
// gives the same entries. Save replaces the file as a whole (a temporary file
// in the same folder, synced and renamed over it), so a failed save leaves the
// old file whole.
//
// A value holding '|', CR or LF would break its line; it is held, written and
// compared with each of those characters as a blank (a WARN record says so).
//
// Threads: built, loaded and maybe saved by the core's start-up; afterwards
// used only by the worker thread of the current run (validation: Exists; send:
// Add, Save), one run at a time. No lock.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "foundation/Path.h"
#include "model/SimpleInvoice.h"

namespace dorvel {
namespace kolvan {

class DuplicateLog {
public:
    class DupLogEntry {
    public:
        DupLogEntry();
        explicit DupLogEntry(std::shared_ptr<SimpleInvoice> invoice);  // time = Now()
        DupLogEntry(std::shared_ptr<SimpleInvoice> invoice, std::time_t time);
        DupLogEntry(const DupLogEntry& other) = default;
        DupLogEntry& operator=(const DupLogEntry& other) = default;
        virtual ~DupLogEntry();

        std::shared_ptr<SimpleInvoice> invoice_;
        std::time_t time_ = 0;
    };

    // An entry is written for 30 days: one added this many seconds or more
    // before a save is left out of the file (it stays in memory).
    static constexpr std::time_t kKeepSeconds = 30 * 86400;

    // Bound to the file; reads nothing yet.
    explicit DuplicateLog(const dorvel::common::Path& file);
    virtual ~DuplicateLog();
    DuplicateLog(const DuplicateLog&) = delete;
    DuplicateLog& operator=(const DuplicateLog&) = delete;

    // Reads the file: the log then holds its entries, whatever their age.
    // False, with nothing loaded and the file left as it is, when the file is
    // missing, unreadable or does not begin with "kvdl-1.1"; the next Add or
    // Save then replaces it, so a caller that wants to keep such a file moves it
    // aside first. Lines that hold no entry are skipped (one WARN record).
    bool Load();
    // Adds an entry with the given time; nothing is written.
    void Add(const std::shared_ptr<SimpleInvoice>& invoice, long time);
    // Adds an entry with the current time and makes it durable in the file
    // before it returns (appended and synced, or the whole file written when it
    // is missing, empty, foreign or lacks an earlier entry); false, with an
    // ERROR record, when it could not be written. The entry is held in memory
    // either way, and the next Add writes the whole file.
    bool Add(const std::shared_ptr<SimpleInvoice>& invoice);
    // Writes the file in its ordered form when it is not in that form already
    // (after an Add, or a load of a file whose lines are not in order; lines
    // that merely expired go only with the save after an Add); true when
    // nothing needed writing or the new file is in place. False, with an ERROR
    // record, when it could not be written: the old file is then left whole.
    bool Save();
    // True when an entry with the same ID, Amount, Timestamp, EAN, ZSR and
    // cancellation flag is held; DateEnd and ESR play no part.
    bool Exists(const std::shared_ptr<SimpleInvoice>& invoice) const;

    const dorvel::common::Path& get_file() const { return file_; }
    std::size_t size() const { return entries_.size(); }

private:
    using Entries = std::multimap<std::string, DupLogEntry>;
    enum class Appended { kDone, kFailed, kRewrite };

    Entries::iterator Insert(const SimpleInvoice& invoice, std::time_t time, const char* operation);
    // The ordered form at the time now (with_expired: the entries older than
    // 30 days too).
    std::string Render(std::time_t now, bool with_expired = false) const;
    Appended Append(const std::string& line) const;
    bool Replace(const std::string& content) const;

    Entries entries_;
    // The file is not in the ordered form of what is held.
    bool dirty_ = false;
    // The file lacks an entry that is held (an earlier write failed).
    bool unsaved_ = false;
    // The file is known to be this log's (loaded or written by it).
    bool known_ = false;
    dorvel::common::Path file_;
    std::string path_;
};

// Fields 2 to 7 of an entry's line, without the '|' before them or the LF after.
std::ostream& operator<<(std::ostream& out, const DuplicateLog::DupLogEntry& entry);

using DuplicateLogPtr = std::shared_ptr<DuplicateLog>;

}  // namespace kolvan
}  // namespace dorvel
