// The duplicate log: the summaries of the invoices the Trust Center accepted,
// so that none is sent twice. Held in memory for the whole process and mirrored
// in the work folder's file "kolvan.log":
//
//   kvdl-1.1
//   <ID>|<Amount>|<time>|<ZSR>|<EAN>|<Timestamp>|<0 or 1>[|<digest>]
//
// Every line ends with LF; fields are the summary's bytes, empty ones included,
// with no quoting; <time> is when the entry was added, in seconds since the
// epoch. DateEnd and ESR are not kept in the file.
//
// <digest>, in the entries of the documents the send step delivered, names
// the exact bytes that went to the Trust Center: their SHA-256 as 64 lower-case
// hexadecimal digits. It stands in the entry's own line, so that it is on disk
// with the entry or not at all. Lines without it (files of earlier versions,
// entries added without a document) load as before, as entries that name no
// bytes; an eighth field that is no such digest is ignored, as earlier
// versions ignore every field after the seventh (which also lets them read
// the lines with a digest).
//
// The ordered form of the file, which Save writes, is the header and one line
// per entry younger than 30 days, ordered by ID (byte-wise; equal IDs in the
// order added). Between two saves, Add appends the line of each new entry to
// the end of the file, so that a run over many invoices costs linear time and
// every accepted invoice is on disk before the next is sent: the file then holds
// the header, the lines of the last save (or, after a load, the lines as they
// were read), then the added lines in the order added. Reading either form
// gives the same entries. Save replaces the file as a whole (a temporary file
// in the same folder, created 0600, synced and renamed over it), so a failed
// save leaves the old file whole.
//
// The file stays open from the load (or the first write) for the life of the
// log, so an addition costs one write and one fdatasync. Reserve holds room for
// the coming lines in the file ahead of need (blocks allocated past its end,
// fallocate with FALLOC_FL_KEEP_SIZE, 64 KiB at a time), so that the entry of
// an invoice accepted while the disk fills lands in blocks the file holds
// already; on a file system without fallocate it looks at the free space
// instead. The send step asks for that room before each document leaves.
//
// Another program may have added to the file since it was loaded (a second
// copy of the application over the same work folder, one run after the other:
// runs over one work folder never overlap, see RunLock): Refresh, at the start
// of every run, takes what the file holds besides what the log holds.
//
// A summary without ID or Amount is never held: Add refuses it and Exists and
// Find never match it (everything else would match it too).
//
// A value holding '|', CR or LF would break its line; it is held, written and
// compared with each of those characters as a blank (a WARN record says so).
//
// Threads: built, loaded and maybe saved by the core's start-up; afterwards
// used only by the worker thread of the current run (the run's start: Refresh,
// Save; validation: Exists; send: Find, Delivered, Reserve, AddDelivered,
// Save), one run at a time. No lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Handles.h"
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
        // When the log took the entry: 1 for its first, 2 for the next ...
        // (see Mark); 0 for an entry made outside a log.
        std::uint64_t added_ = 0;
    };

    // Where an entry equal to a summary comes from (Find).
    enum class Held {
        kNo,      // none is held
        kBefore,  // one the log held at the mark (loaded, or added before it)
        kSince,   // only entries added after the mark
    };

    // An entry is written for 30 days: one added this many seconds or more
    // before a save is left out of the file (it stays in memory).
    static constexpr std::time_t kKeepSeconds = 30 * 86400;
    // The room Reserve holds past the end of the file.
    static constexpr off_t kReserveBytes = 64 * 1024;

    // Bound to the file; reads nothing yet.
    explicit DuplicateLog(const dorvel::common::Path& file);
    virtual ~DuplicateLog();
    DuplicateLog(const DuplicateLog&) = delete;
    DuplicateLog& operator=(const DuplicateLog&) = delete;

    // True for a summary the log can hold: its ID and its Amount are not empty.
    static bool IsUsable(const SimpleInvoice& invoice);

    // Reads the file: the log then holds its entries, whatever their age.
    // False, with nothing loaded and the file left as it is, when the file is
    // missing, unreadable or does not begin with "kvdl-1.1"; the next Add or
    // Save then replaces it, so a caller that wants to keep such a file moves it
    // aside first. Lines that hold no entry are skipped (one WARN record).
    bool Load();
    // Adds an entry with the given time (the form of a loaded line); nothing is
    // written.
    void Add(const std::shared_ptr<SimpleInvoice>& invoice, long time);
    // Adds an entry with the current time and makes it durable in the file
    // before it returns (appended and synced, or the whole file written when it
    // was missing, empty, foreign, removed since, or lacks an earlier entry).
    // False, with an ERROR record and get_error() the errno, when it could not
    // be written: the entry is held in memory all the same, and the next Add
    // writes the whole file. False with get_error() 0 for a summary that is not
    // usable: nothing is added.
    bool Add(const std::shared_ptr<SimpleInvoice>& invoice);
    // Add for a delivered document: the entry also keeps the digest of its
    // bytes (DigestOf), in the same line, durable with it. A digest that is not
    // of DigestOf's form is not kept.
    bool AddDelivered(const std::shared_ptr<SimpleInvoice>& invoice, const std::string& digest);
    // Takes the entries that the file holds and the log does not (another
    // program added them since the log was loaded or last refreshed), and
    // opens the file anew for the additions. Entries the log holds and the
    // file lacks stay held; those younger than 30 days make the next Add write
    // the whole file (so does a Save now). True also for a missing or empty
    // file (the next Add writes it whole). False, with nothing taken, for a
    // file that cannot be read or is no duplicate log: the next Add or Save
    // replaces it, so a caller that wants to keep it moves it aside first.
    bool Refresh();
    // Writes the file in its ordered form when it is not in that form already
    // (after an Add, or a load of a file whose lines are not in order; lines
    // that merely expired go only with the save after an Add); true when
    // nothing needed writing or the new file is in place. False, with an ERROR
    // record and get_error() the errno, when it could not be written: the old
    // file is then left whole.
    bool Save();
    // Makes sure that the next Add of this summary can be written: room for
    // its line is held in the file (or, without fallocate, free on its file
    // system), and the process may write the file that far (RLIMIT_FSIZE,
    // looked at whenever room is taken, and room is taken below it). 0,
    // or the errno that the write would meet (ENOSPC, EFBIG, ...; also in
    // get_error()). Notices a file that was removed or replaced since it was
    // opened: the next Add then writes the whole file, for which the room is
    // asked.
    int Reserve(const SimpleInvoice& invoice);
    // The errno of the last failed Add, Save or Reserve; 0 after one that did
    // not fail.
    int get_error() const { return error_; }

    // True when an entry with the same ID, Amount, Timestamp, EAN, ZSR and
    // cancellation flag is held; DateEnd and ESR play no part.
    bool Exists(const std::shared_ptr<SimpleInvoice>& invoice) const;
    // The additions so far: Find counts the entries added after it as kSince.
    std::uint64_t Mark() const { return added_; }
    // Whether an equal entry (as Exists) is held, and since when.
    Held Find(const std::shared_ptr<SimpleInvoice>& invoice, std::uint64_t mark) const;
    // True when an entry equal to the summary, held at the mark, was added for
    // a document with exactly this digest (AddDelivered): the document is
    // the one delivered. An entry without digest names no bytes.
    bool Delivered(const std::shared_ptr<SimpleInvoice>& invoice, const std::string& digest,
                   std::uint64_t mark) const;

    // The digest of a document's bytes as entries keep it: SHA-256, 64
    // lower-case hexadecimal digits.
    static std::string DigestOf(const std::string& bytes);
    // True for a text of DigestOf's form.
    static bool IsDigest(std::string_view text);

    const dorvel::common::Path& get_file() const { return file_; }
    std::size_t size() const { return entries_.size(); }

private:
    // One entry as the log holds it (its ID is the key): the kept fields but
    // the ID and the flag, "<Amount>|<ZSR>|<EAN>|<Timestamp>" (no held value
    // holds a '|'), when it was added and in which order. DateEnd and ESR,
    // which the file does not keep, are not held either.
    // The digest, when the entry has one (DigestOf's form).
    struct HeldEntry {
        std::string fields;
        std::time_t time = 0;
        std::uint64_t added = 0;
        bool storno = false;
        std::string digest;
    };
    using Entries = std::multimap<std::string, HeldEntry>;
    // An entry with its ID; the entries of a file's text, in the order of its
    // lines.
    using Line = std::pair<std::string, HeldEntry>;
    using Lines = std::vector<Line>;

    // The entry as the log holds it (the summary's breaking characters as
    // blanks, a WARN record naming the operation); no added number yet.
    static Line MakeEntry(const SimpleInvoice& invoice, std::time_t time, const char* operation,
                          const std::string& digest = std::string());
    Entries::iterator Insert(Line line);
    bool AddEntry(const std::shared_ptr<SimpleInvoice>& invoice, const std::string& digest);
    // The ordered form at the time now (with_expired: the entries older than
    // 30 days too).
    std::string Render(std::time_t now, bool with_expired = false) const;
    static std::string Render(const Entries& entries, std::time_t now, bool with_expired);
    // Opens and reads the file for Load and Refresh: false (with a WARN record
    // but for a missing file) when it is missing, unreadable or no duplicate
    // log; missing tells which. fd: open for appending when it can be written.
    bool ReadFile(const char* operation, std::string& content, dorvel::common::UniqueFd& fd,
                  bool& missing) const;
    // The entries of the file's lines (without their added numbers).
    Lines Parse(const std::string& content, const char* operation);
    // After a load or refresh: the file, open as fd, holds content.
    void Opened(dorvel::common::UniqueFd fd, const std::string& content);
    bool Replace(const std::string& content);
    // Calls visit with each held entry equal to the summary (as Exists
    // compares) until it answers true; true then. Never for a summary that is
    // not usable.
    bool AnyEqual(const SimpleInvoice& invoice, const std::function<bool(const HeldEntry&)>& visit) const;
    // Whether the next Add appends (rather than writes the whole file).
    bool Appends() const { return fd_ && known_ && !unsaved_; }
    // 0 when bytes more can be written to a file of the given size in the
    // folder; the errno the write would meet otherwise.
    int RoomFor(off_t size, off_t bytes);
    int Failed(int error);

    Entries entries_;
    // The file is not in the ordered form of what is held.
    bool dirty_ = false;
    // The file lacks an entry that is held (an earlier write failed).
    bool unsaved_ = false;
    // The file is known to be this log's (loaded or written by it).
    bool known_ = false;
    std::uint64_t added_ = 0;
    // The file, open for appending while it is known.
    dorvel::common::UniqueFd fd_;
    // Its length, whether it ends with LF, and the end of the room held in it.
    off_t size_ = 0;
    bool ends_line_ = true;
    off_t reserved_ = 0;
    // fallocate is known not to work on the file's file system.
    bool no_fallocate_ = false;
    int error_ = 0;
    dorvel::common::Path file_;
    std::string path_;
};

// Fields 2 to 7 of an entry's line, without the '|' before them or the LF after.
std::ostream& operator<<(std::ostream& out, const DuplicateLog::DupLogEntry& entry);

using DuplicateLogPtr = std::shared_ptr<DuplicateLog>;

}  // namespace kolvan
}  // namespace dorvel
