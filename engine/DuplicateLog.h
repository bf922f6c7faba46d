// The duplicate log: the summaries of the invoices the Trust Center accepted,
// so that none is sent twice. Held in memory for the whole process and mirrored
// in the work folder's file "kolvan.log":
//
//   kvdl-1.1
//   <ID>|<Amount>|<time>|<ZSR>|<EAN>|<Timestamp>|<0 or 1>
//
// one line per entry younger than 30 days, ordered by ID (equal IDs in the
// order added).
//
// Threads: built and loaded by the core's start-up; afterwards used only by the
// worker thread of the current run (validation: Exists; send: Add). No lock.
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
        explicit DupLogEntry(std::shared_ptr<SimpleInvoice> invoice);  // time = now
        DupLogEntry(std::shared_ptr<SimpleInvoice> invoice, std::time_t time);
        DupLogEntry(const DupLogEntry& other) = default;
        DupLogEntry& operator=(const DupLogEntry& other) = default;
        virtual ~DupLogEntry();

        std::shared_ptr<SimpleInvoice> invoice_;
        std::time_t time_ = 0;
    };

    // Bound to the file; reads nothing yet.
    explicit DuplicateLog(const dorvel::common::Path& file);
    virtual ~DuplicateLog();
    DuplicateLog(const DuplicateLog&) = delete;
    DuplicateLog& operator=(const DuplicateLog&) = delete;

    // Reads the file; false when it is missing, unreadable or does not begin
    // with the header.
    bool Load();
    // Adds an entry with the given time; nothing is written.
    void Add(const std::shared_ptr<SimpleInvoice>& invoice, long time);
    // Adds an entry with the current time and makes it durable in the file
    // before it returns; false (with an ERROR record) when it could not be
    // written. The entry is held in memory either way.
    bool Add(const std::shared_ptr<SimpleInvoice>& invoice);
    // Writes the whole file anew in order when it differs from what is held
    // (temporary file in the same folder, fsync, rename); false when that
    // failed, the old file then stays whole.
    bool Save();
    // True when an entry with the same ID, Amount, Timestamp, EAN, ZSR and
    // cancellation flag is held.
    bool Exists(const std::shared_ptr<SimpleInvoice>& invoice) const;

    const dorvel::common::Path& get_file() const { return file_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::multimap<std::string, DupLogEntry> entries_;
    bool dirty_ = false;
    dorvel::common::Path file_;
};

// Fields 2 to 7 of an entry's line.
std::ostream& operator<<(std::ostream& out, const DuplicateLog::DupLogEntry& entry);

using DuplicateLogPtr = std::shared_ptr<DuplicateLog>;

}  // namespace kolvan
}  // namespace dorvel
