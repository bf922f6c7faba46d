#include "engine/DuplicateLog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include <openssl/evp.h>

#include "engine/Clock.h"
#include "engine/DurableFile.h"
#include "engine/EngineLog.h"
#include "foundation/Handles.h"
#include "transport/ClientIdentity.h"

#define DLOG_INFO KV_UINFO("duplicate_log")
#define DLOG_WARN KV_UWARN("duplicate_log")
#define DLOG_ERROR KV_UERROR("duplicate_log")

namespace dorvel {
namespace kolvan {

namespace {

using dorvel::common::UniqueFd;

constexpr std::string_view kHeader = "kvdl-1.1";
constexpr std::size_t kFieldCount = 7;
constexpr std::size_t kDigestLength = 64;

// A character that would end a field or a line.
bool Breaks(char c) { return c == '|' || c == '\r' || c == '\n'; }

bool HasBreak(const std::string& text) {
    for (char c : text)
        if (Breaks(c)) return true;
    return false;
}

// True when a text field of the summary holds a character that would break its
// line; only the fields the file keeps count.
bool NeedsCleaning(const SimpleInvoice& invoice) {
    return HasBreak(invoice.get_id()) || HasBreak(invoice.get_amount()) ||
           HasBreak(invoice.get_timestamp()) || HasBreak(invoice.get_ean()) ||
           HasBreak(invoice.get_zsr());
}

std::string Cleaned(std::string text) {
    for (char& c : text)
        if (Breaks(c)) c = ' ';
    return text;
}

// The summary as the log holds it: every '|', CR and LF of a kept field a blank.
SimpleInvoice CleanedCopy(const SimpleInvoice& invoice) {
    SimpleInvoice copy(invoice);
    copy.set_id(Cleaned(invoice.get_id()));
    copy.set_amount(Cleaned(invoice.get_amount()));
    copy.set_timestamp(Cleaned(invoice.get_timestamp()));
    copy.set_ean(Cleaned(invoice.get_ean()));
    copy.set_zsr(Cleaned(invoice.get_zsr()));
    return copy;
}

// Fields 2 to 7 of an entry's line.
void AppendFields(std::string& out, const DuplicateLog::DupLogEntry& entry) {
    static const SimpleInvoice empty;
    const SimpleInvoice& invoice = entry.invoice_ ? *entry.invoice_ : empty;
    out += invoice.get_amount();
    out += '|';
    out += std::to_string(static_cast<long long>(entry.time_));
    out += '|';
    out += invoice.get_zsr();
    out += '|';
    out += invoice.get_ean();
    out += '|';
    out += invoice.get_timestamp();
    out += '|';
    out += invoice.get_storno() ? '1' : '0';
}

// The fields a held entry keeps besides its ID and flag (see HeldEntry).
std::string HeldFields(const SimpleInvoice& invoice) {
    std::string fields = invoice.get_amount();
    fields += '|';
    fields += invoice.get_zsr();
    fields += '|';
    fields += invoice.get_ean();
    fields += '|';
    fields += invoice.get_timestamp();
    return fields;
}

// An entry's line from what the log holds: the ID, the Amount, the time, the
// ZSR, EAN and Timestamp, the flag.
void AppendHeldLine(std::string& out, const std::string& id, const std::string& fields, std::time_t time,
                    bool storno, const std::string& digest) {
    const std::size_t amount = fields.find('|');
    out += id;
    out += '|';
    out.append(fields, 0, amount);
    out += '|';
    out += std::to_string(static_cast<long long>(time));
    out += '|';
    out.append(fields, amount + 1, std::string::npos);
    out += '|';
    out += storno ? '1' : '0';
    if (!digest.empty()) {
        out += '|';
        out += digest;
    }
    out += '\n';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The time field: blanks, then decimal digits up to the first other character.
// False when no digit follows the blanks or the number does not fit.
bool ReadTime(std::string_view text, std::time_t& time) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (value > (LLONG_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    time = static_cast<std::time_t>(value);
    return true;
}

// The cancellation flag: true when the field reads as the integer 1 (blanks,
// an optional sign, digits; "01" and "1x" are 1).
bool ReadFlag(std::string_view text) {
    const std::string field(text);
    return std::strtol(field.c_str(), nullptr, 10) == 1;
}

// The fields of one line (without its LF). The format's rule: split at every
// '|', empty fields kept; one trailing CR is not part of the line; seven
// fields, or eight when the eighth is a digest. A line that does not give that
// this way was not written by that rule (a value with a '|' written as it
// was, doubled separators of a hand-edited file); it is read as earlier
// versions read every line: split at '|' and CR, empty pieces dropped, the
// first seven pieces taken. So a line earlier versions could take is never
// lost, and the lines they read differently are only those of seven fields of
// which one is empty (which they lost) or holds a CR.
std::vector<std::string_view> Fields(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i)
        if (i == line.size() || line[i] == '|') {
            fields.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    if (fields.size() == kFieldCount) return fields;
    if (fields.size() == kFieldCount + 1 && DuplicateLog::IsDigest(fields.back())) return fields;

    fields.clear();
    start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i)
        if (i == line.size() || Breaks(line[i])) {
            if (i > start) fields.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    if (fields.size() > kFieldCount) fields.resize(kFieldCount);
    return fields;
}

bool ReadAll(int fd, std::string& content) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}


// Appends the bytes and syncs them; fdatasync carries the file's new length
// with them. 0, or the errno of the call that failed.
int AppendAndSync(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0)
            data.remove_prefix(static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return n == 0 ? EIO : errno;
    }
    while (::fdatasync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// The most bytes an addition appends for the summary: its line with a time
// of any length and a digest, and the LF that a last line cut short lacks.
off_t LineBound(const SimpleInvoice& invoice) {
    return off_t(invoice.get_id().size() + invoice.get_amount().size() + invoice.get_zsr().size() +
                 invoice.get_ean().size() + invoice.get_timestamp().size()) +
           7 /* '|' */ + 1 /* flag */ + 20 /* time */ + off_t(kDigestLength) + 1 /* LF */ +
           1 /* a missing LF */;
}

// The folder of a path.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// EFBIG when the process may not write a file up to that length.
int SizeLimit(off_t length) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<unsigned long long>(length) > static_cast<unsigned long long>(limit.rlim_cur))
        return EFBIG;
    return 0;
}

// ENOSPC when the file system of the statistics has less than bytes free for
// an unprivileged user.
int FreeSpace(const struct statvfs& fs, off_t bytes) {
    const unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return free < static_cast<unsigned long long>(bytes) ? ENOSPC : 0;
}

}  // namespace

DuplicateLog::DupLogEntry::DupLogEntry() {}

DuplicateLog::DupLogEntry::DupLogEntry(std::shared_ptr<SimpleInvoice> invoice)
    : invoice_(std::move(invoice)), time_(Now()) {}

DuplicateLog::DupLogEntry::DupLogEntry(std::shared_ptr<SimpleInvoice> invoice, std::time_t time)
    : invoice_(std::move(invoice)), time_(time) {}

DuplicateLog::DupLogEntry::~DupLogEntry() {}

DuplicateLog::DuplicateLog(const dorvel::common::Path& file) : file_(file), path_(file.ToString()) {}

DuplicateLog::~DuplicateLog() = default;

bool DuplicateLog::IsUsable(const SimpleInvoice& invoice) {
    return !invoice.get_id().empty() && !invoice.get_amount().empty();
}

int DuplicateLog::Failed(int error) {
    error_ = error;
    return error;
}

DuplicateLog::Line DuplicateLog::MakeEntry(const SimpleInvoice& invoice, std::time_t time, const char* operation,
                                           const std::string& digest) {
    Line line;
    HeldEntry& entry = line.second;
    if (NeedsCleaning(invoice)) {
        const SimpleInvoice cleaned = CleanedCopy(invoice);
        DLOG_WARN << "[DuplicateLog::" << operation
                  << "][a '|', CR or LF in the summary is kept as a blank][ID " << cleaned.get_id() << "]";
        line.first = cleaned.get_id();
        entry.fields = HeldFields(cleaned);
    } else {
        line.first = invoice.get_id();
        entry.fields = HeldFields(invoice);
    }
    entry.time = time;
    entry.storno = invoice.get_storno();
    if (IsDigest(digest)) entry.digest = digest;
    return line;
}

DuplicateLog::Entries::iterator DuplicateLog::Insert(Line line) {
    line.second.added = ++added_;
    // A multimap inserts after the entries with an equal key.
    return entries_.emplace(std::move(line.first), std::move(line.second));
}

bool DuplicateLog::ReadFile(const char* operation, std::string& content, UniqueFd& fd, bool& missing) const {
    content.clear();
    fd.reset();
    missing = false;
    // Kept open for the additions; a file that cannot be written is still read.
    UniqueFd held(open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    const bool writable = static_cast<bool>(held);
    if (!writable && errno != ENOENT) held.reset(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!held) {
        const int error = errno;
        missing = error == ENOENT;
        if (!missing)
            DLOG_WARN << "[DuplicateLog::" << operation << "][cannot open][" << path_ << "]["
                      << SysErrText(error) << "]";
        return false;
    }
    if (!ReadAll(held.get(), content)) {
        const int error = errno;
        DLOG_WARN << "[DuplicateLog::" << operation << "][cannot read][" << path_ << "][" << SysErrText(error)
                  << "]";
        return false;
    }
    if (content.compare(0, kHeader.size(), kHeader) != 0) {
        DLOG_WARN << "[DuplicateLog::" << operation << "][no duplicate log header][" << path_ << "]";
        return false;
    }
    if (writable) fd = std::move(held);
    return true;
}

DuplicateLog::Lines DuplicateLog::Parse(const std::string& content, const char* operation) {
    Lines lines;
    const std::string_view text(content);
    std::size_t skipped = 0, first_skipped = 0, number = 1;
    std::size_t start = text.find('\n');
    while (start != std::string_view::npos && start + 1 < text.size()) {
        ++start;
        ++number;
        std::size_t end = text.find('\n', start);
        const std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end;

        const auto fields = Fields(line);
        std::time_t time = 0;
        if (fields.size() < kFieldCount || !ReadTime(fields[2], time)) {
            if (skipped++ == 0) first_skipped = number;
            continue;
        }
        SimpleInvoice invoice;
        invoice.set_id(std::string(fields[0]));
        invoice.set_amount(std::string(fields[1]));
        invoice.set_zsr(std::string(fields[3]));
        invoice.set_ean(std::string(fields[4]));
        invoice.set_timestamp(std::string(fields[5]));
        invoice.set_storno(ReadFlag(fields[6]));
        lines.push_back(MakeEntry(invoice, time, operation,
                                  fields.size() > kFieldCount ? std::string(fields[kFieldCount]) : std::string()));
    }
    if (skipped > 0)
        DLOG_WARN << "[DuplicateLog::" << operation << "][" << skipped
                  << " line(s) without an entry skipped, first " << first_skipped << "][" << path_ << "]";
    return lines;
}

void DuplicateLog::Opened(UniqueFd fd, const std::string& content) {
    known_ = true;
    fd_ = std::move(fd);
    size_ = off_t(content.size());
    reserved_ = size_;
    ends_line_ = content.empty() || content.back() == '\n';
}

bool DuplicateLog::Load() {
    entries_.clear();
    dirty_ = unsaved_ = known_ = false;
    fd_.reset();
    size_ = reserved_ = 0;
    ends_line_ = true;

    std::string content;
    UniqueFd fd;
    bool missing = false;
    if (!ReadFile("Load", content, fd, missing)) return false;
    for (Line& line : Parse(content, "Load")) Insert(std::move(line));
    Opened(std::move(fd), content);
    // Only a file whose lines are not in order is written again without an
    // addition; lines that have expired stay until the next addition.
    dirty_ = Render(Now(), true) != content;
    return true;
}

bool DuplicateLog::Refresh() {
    std::string content;
    UniqueFd fd;
    bool missing = false;
    const bool read = ReadFile("Refresh", content, fd, missing);
    if (!read) {
        // What the file held is not known: the next addition writes what the
        // log holds, whole.
        fd_.reset();
        known_ = false;
        size_ = reserved_ = 0;
        if (!entries_.empty()) dirty_ = unsaved_ = true;
        struct stat st {};
        return missing || (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0);
    }

    // What the log holds, by entry (all that tells two entries apart but the
    // order they were added in); each line of the file that matches one takes
    // it off, the others are new.
    using Identity = std::tuple<std::string, std::string, std::time_t, bool, std::string>;
    const auto identity = [](const std::string& id, const HeldEntry& entry) {
        return Identity(id, entry.fields, entry.time, entry.storno, entry.digest);
    };
    std::multiset<Identity> held;
    for (const auto& [id, entry] : entries_) held.insert(identity(id, entry));
    Lines lines = Parse(content, "Refresh");
    Entries in_file;
    std::size_t taken = 0;
    for (Line& line : lines) {
        in_file.emplace(line.first, line.second);
        const auto found = held.find(identity(line.first, line.second));
        if (found != held.end()) {
            held.erase(found);
            continue;
        }
        Insert(std::move(line));
        ++taken;
    }
    if (taken > 0)
        DLOG_INFO << "[DuplicateLog::Refresh][" << taken << " entr" << (taken == 1 ? "y" : "ies")
                  << " added by another program taken][" << path_ << "]";

    // Held entries the file lacks: those still to be kept must be written.
    const std::time_t now = Now();
    unsaved_ = false;
    for (const Identity& lacking : held)
        if (std::get<2>(lacking) > now - kKeepSeconds) unsaved_ = true;
    if (unsaved_)
        DLOG_WARN << "[DuplicateLog::Refresh][the file lacks entries this log holds; it is written anew]["
                  << path_ << "]";
    Opened(std::move(fd), content);
    dirty_ = unsaved_ || Render(in_file, now, true) != content;
    return true;
}

void DuplicateLog::Add(const std::shared_ptr<SimpleInvoice>& invoice, long time) {
    if (!invoice) return;
    Insert(MakeEntry(*invoice, static_cast<std::time_t>(time), "Add"));
}

bool DuplicateLog::Add(const std::shared_ptr<SimpleInvoice>& invoice) { return AddEntry(invoice, std::string()); }

bool DuplicateLog::AddDelivered(const std::shared_ptr<SimpleInvoice>& invoice, const std::string& digest) {
    if (!IsDigest(digest)) DLOG_WARN << "[DuplicateLog::Add][not a digest of the document: the entry names no bytes]";
    return AddEntry(invoice, digest);
}

bool DuplicateLog::AddEntry(const std::shared_ptr<SimpleInvoice>& invoice, const std::string& digest) {
    if (!invoice || !IsUsable(*invoice)) {
        DLOG_WARN << "[DuplicateLog::Add][a summary without ID or Amount is not kept]";
        error_ = 0;
        return false;
    }
    const auto added = Insert(MakeEntry(*invoice, Now(), "Add", digest));
    dirty_ = true;

    if (!Appends()) {
        unsaved_ = true;
        return Save();
    }
    // A last line without its LF (cut by a failure elsewhere) must not swallow
    // the new one.
    std::string data;
    if (!ends_line_) data += '\n';
    AppendHeldLine(data, added->first, added->second.fields, added->second.time, added->second.storno,
                   added->second.digest);
    if (const int error = AppendAndSync(fd_.get(), data)) {
        // Leave no part of the line behind; what the file held past its end is
        // asked for again.
        (void)!ftruncate(fd_.get(), size_);
        reserved_ = size_;
        unsaved_ = true;
        Failed(error);
        DLOG_ERROR << "[DuplicateLog::Add][cannot write][" << path_ << "][" << SysErrText(error) << "]";
        return false;
    }
    size_ += off_t(data.size());
    ends_line_ = true;
    error_ = 0;
    return true;
}

bool DuplicateLog::Save() {
    if (!dirty_) return true;
    const std::string content = Render(Now());
    if (!Replace(content)) return false;
    dirty_ = unsaved_ = false;
    known_ = true;
    // The new file is another one: the additions go there.
    fd_.reset(open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    size_ = reserved_ = off_t(content.size());
    ends_line_ = true;
    error_ = 0;
    return true;
}

int DuplicateLog::Reserve(const SimpleInvoice& invoice) {
    error_ = 0;
    if (!IsUsable(invoice)) return 0;
    off_t need = LineBound(invoice);

    if (Appends()) {
        struct stat st {};
        if (fstat(fd_.get(), &st) != 0) return Failed(errno);
        if (st.st_nlink == 0) {
            // Removed or replaced since it was opened: appended lines would be lost.
            DLOG_WARN << "[DuplicateLog::Reserve][the file was removed or replaced; it is written anew]["
                      << path_ << "]";
            fd_.reset();
            known_ = false;
        } else {
            size_ = st.st_size;
            return RoomFor(size_, need);
        }
    }
    // The next Add writes the whole file, under a new name first.
    need += off_t(Render(Now()).size());
    return RoomFor(0, need);
}

int DuplicateLog::RoomFor(off_t size, off_t bytes) {
    if (!Appends()) {
        if (const int error = SizeLimit(size + bytes)) return Failed(error);
        struct statvfs fs {};
        if (statvfs(FolderOf(path_).c_str(), &fs) != 0) return 0;  // the write will tell
        return Failed(FreeSpace(fs, bytes));
    }
    // Inside the room held: the file-size limit was looked at when it was taken.
    if (size + bytes <= reserved_) return 0;
    if (const int error = SizeLimit(size + bytes)) return Failed(error);
    if (!no_fallocate_) {
        // Blocks past the end, the length unchanged: the appends land there.
        // The room taken stays below the file-size limit.
        const off_t ahead = std::max<off_t>(kReserveBytes, bytes);
        for (off_t length : {SizeLimit(size + ahead) ? bytes : ahead, bytes}) {
            int result;
            while ((result = fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, size, length)) != 0 && errno == EINTR) {
            }
            if (result == 0) {
                reserved_ = size + length;
                return 0;
            }
            const int error = errno;
            if (error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
                no_fallocate_ = true;
                DLOG_WARN << "[DuplicateLog::Reserve][no room can be held ahead on this file system ("
                          << SysErrText(error) << "); the free space is looked at instead][" << path_
                          << "]";
                break;
            }
            if (error != ENOSPC) return Failed(error);
            if (length == bytes) return Failed(ENOSPC);
        }
    }
    struct statvfs fs {};
    if (fstatvfs(fd_.get(), &fs) != 0) return 0;  // the write will tell
    return Failed(FreeSpace(fs, bytes));
}

std::string DuplicateLog::Render(std::time_t now, bool with_expired) const {
    return Render(entries_, now, with_expired);
}

std::string DuplicateLog::Render(const Entries& entries, std::time_t now, bool with_expired) {
    std::string content(kHeader);
    content += '\n';
    for (const auto& [id, entry] : entries)
        if (with_expired || entry.time > now - kKeepSeconds)
            AppendHeldLine(content, id, entry.fields, entry.time, entry.storno, entry.digest);
    return content;
}

bool DuplicateLog::Replace(const std::string& content) {
    if (const int error = durable::ReplaceFile(path_, content)) {
        Failed(error);
        DLOG_ERROR << "[DuplicateLog::Save][cannot write][" << path_ << "][" << SysErrText(error) << "]";
        return false;
    }
    return true;
}

bool DuplicateLog::Exists(const std::shared_ptr<SimpleInvoice>& invoice) const {
    return Find(invoice, added_) != Held::kNo;
}

bool DuplicateLog::AnyEqual(const SimpleInvoice& invoice, const std::function<bool(const HeldEntry&)>& visit) const {
    if (!IsUsable(invoice)) return false;
    // Held summaries have their breaking characters as blanks; so has the query.
    SimpleInvoice cleaned;
    const SimpleInvoice* query = &invoice;
    if (NeedsCleaning(*query)) {
        cleaned = CleanedCopy(*query);
        query = &cleaned;
    }
    const std::string fields = HeldFields(*query);
    const bool storno = query->get_storno();
    const auto [first, end] = entries_.equal_range(query->get_id());
    for (auto it = first; it != end; ++it)
        if (it->second.fields == fields && it->second.storno == storno && visit(it->second)) return true;
    return false;
}

DuplicateLog::Held DuplicateLog::Find(const std::shared_ptr<SimpleInvoice>& invoice,
                                      std::uint64_t mark) const {
    if (!invoice) return Held::kNo;
    Held held = Held::kNo;
    AnyEqual(*invoice, [&](const HeldEntry& entry) {
        held = entry.added <= mark ? Held::kBefore : Held::kSince;
        return held == Held::kBefore;
    });
    return held;
}

bool DuplicateLog::Delivered(const std::shared_ptr<SimpleInvoice>& invoice, const std::string& digest,
                             std::uint64_t mark) const {
    if (!invoice || !IsDigest(digest)) return false;
    return AnyEqual(*invoice,
                    [&](const HeldEntry& entry) { return entry.added <= mark && entry.digest == digest; });
}

std::string DuplicateLog::DigestOf(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length * 2 != kDigestLength)
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(kDigestLength);
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

bool DuplicateLog::IsDigest(std::string_view text) {
    if (text.size() != kDigestLength) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::ostream& operator<<(std::ostream& out, const DuplicateLog::DupLogEntry& entry) {
    std::string fields;
    AppendFields(fields, entry);
    return out << fields;
}

}  // namespace kolvan
}  // namespace dorvel
