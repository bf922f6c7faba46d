/*
 * Walks the entries of a zip archive with minizip and hands each one to a context that decides
 * where its content goes: a map in memory, files below a folder, or a list of descriptions. One
 * template loop serves all three, so they share the order of entries, the name handling and the
 * stop conditions. An archive must be opened first, from a path or from a string read through
 * stream callbacks. Opening again closes the previous archive, and each extraction starts over at
 * the first entry.
 */
#include "foundation/Unzip.h"

#include <unzip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "foundation/File.h"
#include "foundation/Log.h"

namespace dorvel {
namespace compress {

using common::File;
using common::Path;

DORVEL_IMPLEMENT_EXCEPTION(NoZipFileException, ::dorvel::common::RuntimeException,
                           "No valid Zip File exception")

// In-memory archive access for minizip. What minizip hands to the open function
// as the file name is the address of the std::string that holds the archive.

namespace {

std::stringstream* AsStream(voidpf stream) { return static_cast<std::stringstream*>(stream); }

}  // namespace

extern "C" {

// Copies the archive into a new stream, so the caller's string is needed only while the archive is
// being opened. Exceptions must not pass through minizip's C frames; null makes the open fail
// instead.
static voidpf ZCALLBACK std_stringstream_open_file_func(voidpf, const void* filename, int) {
    if (!filename) return nullptr;
    try {
        return new std::stringstream(*static_cast<const std::string*>(filename),
                                     std::ios::in | std::ios::out | std::ios::binary);
    } catch (...) {
        return nullptr;
    }
}

static uLong ZCALLBACK std_istream_read_file_func(voidpf, voidpf stream, void* buf, uLong size) {
    std::stringstream* s = AsStream(stream);
    s->read(static_cast<char*>(buf), static_cast<std::streamsize>(size));
    // At the end of the data this is less than size, which tells minizip how much of buf is
    // filled.
    return static_cast<uLong>(s->gcount());
}

static ZPOS64_T ZCALLBACK std_istream_tell64_file_func(voidpf, voidpf stream) {
    return static_cast<ZPOS64_T>(static_cast<std::streamoff>(AsStream(stream)->tellg()));
}

// A failed seek must be reported: minizip would otherwise read its structures
// from wherever the stream happens to stand.
static long ZCALLBACK std_istream_seek64_file_func(voidpf, voidpf stream, ZPOS64_T offset,
                                                   int origin) {
    std::ios::seekdir dir;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: dir = std::ios::beg; break;
        case ZLIB_FILEFUNC_SEEK_CUR: dir = std::ios::cur; break;
        case ZLIB_FILEFUNC_SEEK_END: dir = std::ios::end; break;
        default: return -1;
    }
    std::stringstream* s = AsStream(stream);
    // A read that ran into the end leaves eof and fail set; they must not block the seek.
    s->clear(s->rdstate() & std::ios::badbit);
    s->seekg(static_cast<std::streamoff>(offset), dir);
    // fail() also reports the bad bit, which the clear above kept, so a broken stream still fails
    // the seek.
    return s->fail() ? -1 : 0;
}

// Frees the stream made by the open function; minizip calls this when the archive is closed.
static int ZCALLBACK std_stream_close_file_func(voidpf, voidpf stream) {
    delete AsStream(stream);
    return 0;
}

static int ZCALLBACK std_stream_error_file_func(voidpf, voidpf stream) {
    if (!stream) return -1;
    // Only the bad bit counts: a read that stops at the end sets eof and fail, which is no I/O
    // error.
    return AsStream(stream)->bad() ? -1 : 0;
}

}  // extern "C"

static void fill_stringstream_filefunc64A(zlib_filefunc64_def* def) {
    def->zopen64_file = std_stringstream_open_file_func;
    def->zread_file = std_istream_read_file_func;
    // Archives are only read here, so no write function is needed.
    def->zwrite_file = nullptr;
    def->ztell64_file = std_istream_tell64_file_func;
    def->zseek64_file = std_istream_seek64_file_func;
    def->zclose_file = std_stream_close_file_func;
    def->zerror_file = std_stream_error_file_func;
    def->opaque = nullptr;
}

// UnzipFileEntry

class UnzipFileEntryImpl {
public:
    // Derives the printable properties once, from the entry's header fields; the getters of
    // UnzipFileEntry just return them.
    UnzipFileEntryImpl(const unz_file_info64& info, const std::string& name)
        : ratio_(0), crypt_((info.flag & 1) != 0), filename_(name, false), info_(info) {
        // The guard avoids a division by zero for empty entries. The division is done in integers,
        // so 1 byte out of 3 gives 33, not 33.3.
        if (info.uncompressed_size != 0)
            ratio_ = static_cast<float>(static_cast<uint64_t>(info.compressed_size) * 100u /
                                        static_cast<uint64_t>(info.uncompressed_size));
        switch (info.compression_method) {
            case 0: method_ = "Stored"; break;
            case Z_DEFLATED:
                // Bits 1 and 2 of the flags tell how hard the deflater worked: flag 2 gives 1 and
                // "Defl:X", flag 4 gives 2 and, like 3, "Defl:F".
                switch ((info.flag >> 1) & 3) {
                    case 0: method_ = "Defl:N"; break;
                    case 1: method_ = "Defl:X"; break;
                    default: method_ = "Defl:F"; break;
                }
                break;
            case 12: method_ = "BZip2 "; break;
            default: method_ = "Unkn. "; break;
        }
    }

    float ratio_;
    bool crypt_;
    std::string method_;
    Path filename_;
    // A copy of plain values, so a description stays usable after the archive is closed.
    unz_file_info64 info_;
};

// Takes ownership of impl.
UnzipFileEntry::UnzipFileEntry(UnzipFileEntryImpl* impl) : impl_(impl) {}
UnzipFileEntry::~UnzipFileEntry() = default;
uint64_t UnzipFileEntry::get_uncompressed_size() const { return impl_->info_.uncompressed_size; }
uint64_t UnzipFileEntry::get_compressed_size() const { return impl_->info_.compressed_size; }
float UnzipFileEntry::get_ratio() const { return impl_->ratio_; }
bool UnzipFileEntry::get_crypt() const { return impl_->crypt_; }
const std::string& UnzipFileEntry::get_compression_method() const { return impl_->method_; }
const Path& UnzipFileEntry::get_filename() const { return impl_->filename_; }

// UnzipImpl

class UnzipImpl {
public:
    ~UnzipImpl() { Close(); }

    // May be called repeatedly: the handle is reset, so a second call does nothing. For an archive
    // in memory, unzClose also frees the stream behind it.
    void Close() {
        if (zip_) {
            unzClose(zip_);
            zip_ = nullptr;
        }
    }

    // Each target answers CreateStream with the stream the entry's content goes
    // to (null: the entry is not extracted) and is told by CloseStream whether
    // that content is complete.
    // An output buffer that appends to a text, up to a limit; past it the
    // write fails and the limit is marked as reached.
    class LimitedText : public std::streambuf {
    public:
        LimitedText(std::string& text, uint64_t limit) : text_(text), limit_(limit) {}
        bool exceeded() const { return exceeded_; }

    protected:
        // All or nothing: a block that would pass the limit is not appended even in part. The
        // short count makes the ostream set its bad bit, which ExtractCurrentFile sees as a failed
        // write.
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            if (n < 0 || uint64_t(text_.size()) + uint64_t(n) > limit_) {
                exceeded_ = true;
                return 0;
            }
            text_.append(s, size_t(n));
            return n;
        }
        // No put area is ever set, so single characters arrive here and go through the same limit
        // check as blocks.
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
            const char ch = traits_type::to_char_type(c);
            return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
        }

    private:
        std::string& text_;
        uint64_t limit_;
        bool exceeded_ = false;
    };

    // Entries into a map in memory, each written once into its place there,
    // within the limits of one entry and of the whole archive.
    class StringStreamContext {
    public:
        StringStreamContext(std::map<std::string, std::string>& files, uint64_t max_entry,
                            uint64_t max_total)
            : files_(files), max_entry_(max_entry), max_total_(max_total) {}
        std::ostream* CreateStream(const unz_file_info64& info, const std::string& name, bool isFolder) {
            if (isFolder) return nullptr;
            name_ = name;
            // The comparison keeps the unsigned subtraction from wrapping. With a total of 100, 70
            // already used and an entry limit of 50, left is 30 and so is the limit; an entry
            // declaring 40 bytes is refused.
            const uint64_t left = max_total_ > total_ ? max_total_ - total_ : 0;
            const uint64_t limit = std::min<uint64_t>(max_entry_, left);
            if (uint64_t(info.uncompressed_size) > limit) {
                Refuse(uint64_t(info.uncompressed_size));
                return nullptr;
            }
            content_.clear();
            // Comes after the limit check, so the size declared by the archive cannot reserve more
            // than the limit allows.
            content_.reserve(size_t(info.uncompressed_size));
            // The declared size may differ from what really unpacks, so the same limit is applied
            // again to the bytes as they are written.
            buffer_ = std::make_unique<LimitedText>(content_, limit);
            stream_ = std::make_unique<std::ostream>(buffer_.get());
            return stream_.get();
        }
        // Commits the entry to the map only when it was read completely and nothing was refused,
        // so the map never receives partial content from here. An entry whose name is already in
        // the map replaces the old content, yet its size is still added to the total.
        void CloseStream(bool complete) {
            // The true size is unknown when writing hit the limit; 0 leaves the byte count out of
            // the message.
            if (buffer_ && buffer_->exceeded()) Refuse(0);
            if (complete && failure_.empty()) {
                total_ += content_.size();
                files_[name_] = std::move(content_);
            }
            content_ = std::string();
            stream_.reset();
            buffer_.reset();
        }
        // Why the extraction stopped; empty while it goes on.
        const std::string& Failure() const { return failure_; }

    private:
        void Refuse(uint64_t declared) {
            failure_ = "entry " + name_ + " makes the archive too large to unpack";
            if (declared) failure_ += " (" + std::to_string(declared) + " bytes)";
        }

        std::string name_;
        // Declared before the buffer that refers to it, and the buffer before the stream that
        // writes to it, so destruction runs in the safe reverse order.
        std::string content_;
        std::unique_ptr<LimitedText> buffer_;
        std::unique_ptr<std::ostream> stream_;
        std::map<std::string, std::string>& files_;
        uint64_t max_entry_;
        uint64_t max_total_;
        uint64_t total_ = 0;
        std::string failure_;
    };

    // Writes entries to disk as they are unpacked, without holding them in memory; the size limits
    // are not consulted.
    class FileStreamContext {
    public:
        explicit FileStreamContext(const Path& folder) : folder_(folder) { folder_.MakeDirectory(); }
        std::ostream* CreateStream(const unz_file_info64&, const std::string& name, bool isFolder) {
            Path entry(name, true);
            Path target(folder_);
            target.PushDirectories(entry);  // an absolute name throws here
            // After folding, ".." can only remain at the front of the entry's
            // folders: such an entry climbs out of the folder. An entry without
            // folders names the folder itself. Neither is extracted.
            const auto& dirs = entry.get_directories();
            if (dirs.empty() || dirs.front() == "..") return nullptr;
            if (isFolder) {
                // A folder entry has no content to read, so null is returned once its directory
                // has been dealt with.
                File(target).CreateDirs();
                return nullptr;
            }
            target.MakeFile();
            // Truncation means that a later entry with the same target replaces the earlier file.
            stream_.reset(new std::ofstream(target.ToString(),
                                            std::ios::out | std::ios::binary | std::ios::trunc));
            // A file that cannot be made (its folder has no entry) is passed over.
            if (!*stream_) {
                stream_.reset();
                return nullptr;
            }
            return stream_.get();
        }
        void CloseStream(bool) {
            if (stream_) stream_->close();
            stream_.reset();
        }
        // Nothing in this class sets the text, so only errors from reading or writing end the loop
        // early.
        const std::string& Failure() const { return failure_; }

    private:
        std::string failure_;
        std::unique_ptr<std::ofstream> stream_;
        Path folder_;
    };

    // Records descriptions only: CreateStream answers null for each entry, so the loop never
    // unpacks any content.
    class FileEntryContext {
    public:
        explicit FileEntryContext(std::vector<std::shared_ptr<UnzipFileEntry>>& entries)
            : entries_(entries) {}
        std::ostream* CreateStream(const unz_file_info64& info, const std::string& name,
                                   bool isFolder) {
            // The constructor of UnzipFileEntry is private and open to UnzipImpl as a friend,
            // which is why std::make_shared cannot be used.
            if (!isFolder)
                entries_.push_back(std::shared_ptr<UnzipFileEntry>(
                    new UnzipFileEntry(new UnzipFileEntryImpl(info, name))));
            return nullptr;
        }
        void CloseStream(bool) {}
        const std::string& Failure() const { return failure_; }

    private:
        std::string failure_;
        std::vector<std::shared_ptr<UnzipFileEntry>>& entries_;
    };

    // Context is any class with CreateStream, CloseStream and Failure as described above; no
    // common base class is needed.
    template <class Context>
    void ExtractAllFiles(Context& context);

    unzFile zip_ = nullptr;
    uint32_t options_ = 0;
    uint64_t max_entry_ = Unzip::kMaxEntrySize;
    uint64_t max_total_ = Unzip::kMaxTotalSize;

private:
    int ExtractCurrentFile(std::ostream& out);
};

template <class Context>
void UnzipImpl::ExtractAllFiles(Context& context) {
    unz_global_info64 info;
    // Without an open archive the handle is null; minizip answers with an error and the loop is
    // not entered.
    int err = unzGetGlobalInfo64(zip_, &info);
    if (err != UNZ_OK) {
        std::printf("error %d with zipfile in unzGetGlobalInfo \n", err);
        return;
    }
    if (info.number_entry == 0) return;
    // An earlier extraction leaves the handle at the entry where it stopped, so each run has to
    // rewind.
    unzGoToFirstFile(zip_);

    for (ZPOS64_T i = 0; i < info.number_entry; ++i) {
        char name[256] = {0};
        unz_file_info64 fileInfo;
        // One byte less than the array is offered because minizip adds no terminator when the name
        // fills the buffer; the last zero then ends the string.
        err = unzGetCurrentFileInfo64(zip_, &fileInfo, name, sizeof(name) - 1, nullptr, 0,
                                      nullptr, 0);
        if (err != UNZ_OK) {
            std::printf("error %d with zipfile in unzGetCurrentFileInfo\n", err);
            return;
        }
        std::string entryName(name);
        // Must be decided before the folder part is removed: "a/b/" becomes an empty name then and
        // would no longer show that it is a folder. "a/b.txt" becomes "b.txt".
        const bool isFolder =
            !entryName.empty() && (entryName.back() == '/' || entryName.back() == '\\');
        if (options_ & Unzip::kNoFolderNames) {
            std::string::size_type sep = entryName.find_last_of("/\\");
            if (sep != std::string::npos) entryName.erase(0, sep + 1);
        }

        std::ostream* stream = context.CreateStream(fileInfo, entryName, isFolder);
        if (!isFolder && stream) {
            const int result = ExtractCurrentFile(*stream);
            // Called on failure too, so that the context can drop or close its stream and note a
            // reached limit before the loop ends.
            context.CloseStream(result == 0);
            if (result != 0) return;
        }
        // Catches an entry refused in CreateStream, which returned null and was therefore not
        // read.
        if (!context.Failure().empty()) return;

        // Moving on from the last entry would return an end-of-list code and be printed as an
        // error.
        if (i + 1 < info.number_entry) {
            err = unzGoToNextFile(zip_);
            if (err != UNZ_OK) {
                std::printf("error %d with zipfile in unzGoToNextFile\n", err);
                return;
            }
        }
    }
}

// Unpacks the current entry in blocks of up to 8192 bytes and returns UNZ_OK only if opening,
// reading, writing and the final checksum all succeed. The buffer comes from malloc, so each way
// out after its allocation has to free it.
int UnzipImpl::ExtractCurrentFile(std::ostream& out) {
    const unsigned kBufferSize = 8192;
    char* buffer = static_cast<char*>(std::malloc(kBufferSize));
    if (!buffer) {
        std::printf("Error allocating memory\n");
        return UNZ_INTERNALERROR;
    }
    int err = unzOpenCurrentFilePassword(zip_, nullptr);
    // There is no return here: reading an entry that is not open gives an error as well, and the
    // loop below leaves with that one.
    if (err != UNZ_OK) std::printf("error %d with zipfile in unzOpenCurrentFilePassword\n", err);

    do {
        // Gives the number of bytes unpacked, 0 at the end of the entry, or a negative error code.
        err = unzReadCurrentFile(zip_, buffer, kBufferSize);
        if (err < 0) {
            std::printf("error %d with zipfile in unzReadCurrentFile\n", err);
            unzCloseCurrentFile(zip_);
            std::free(buffer);
            return err;
        }
        if (err > 0 && !out.write(buffer, err)) {
            // The target took no more (a limit, a full disk).
            std::printf("error writing the entry's content\n");
            unzCloseCurrentFile(zip_);
            std::free(buffer);
            return UNZ_INTERNALERROR;
        }
    } while (err > 0);

    // A checksum mismatch shows only here, after all content was written, so this result decides
    // whether CloseStream is told the entry is complete.
    err = unzCloseCurrentFile(zip_);  // also checks the CRC-32
    if (err != UNZ_OK) std::printf("error %d with zipfile in unzCloseCurrentFile\n", err);
    std::free(buffer);
    return err;
}

// Unzip

Unzip::Unzip() : impl_(new UnzipImpl) {}

// Defined here because unique_ptr needs the complete UnzipImpl to delete it, and the header only
// declares that class.
Unzip::~Unzip() = default;

void Unzip::Open(const std::string& path) { Open(Path(path, false)); }

void Unzip::Open(const Path& path) {
    // Runs before the checks, so a failed Open leaves no archive open rather than the previous
    // one.
    impl_->Close();
    const std::string text = path.ToString();
    File file(text);
    if (!file.Exists() || !file.IsFile())
        throw common::FileNotFoundException("file not found", text, 0);
    impl_->zip_ = unzOpen64(text.c_str());
    if (!impl_->zip_) throw NoZipFileException("No valid zip file", text, 0);
}

void Unzip::OpenFromContent(const std::string& content) {
    impl_->Close();
    zlib_filefunc64_def functions;
    fill_stringstream_filefunc64A(&functions);
    // Passes the address of the string where minizip expects a file name; the open function above
    // casts it back. minizip keeps its own copy of the function table, so the local one may go out
    // of scope.
    impl_->zip_ = unzOpen2_64(&content, &functions);
    if (!impl_->zip_) throw NoZipFileException("No valid zip file content", 0);
}

void Unzip::set_options(uint32_t options) { impl_->options_ = options; }

// The values are copied into the context when an extraction into a map begins, so they apply from
// the next such call.
void Unzip::set_limits(uint64_t max_entry, uint64_t max_total) {
    impl_->max_entry_ = max_entry;
    impl_->max_total_ = max_total;
}

uint32_t Unzip::get_options() const { return impl_->options_; }

void Unzip::ExtractAllFiles(std::map<std::string, std::string>& files) {
    UnzipImpl::StringStreamContext context(files, impl_->max_entry_, impl_->max_total_);
    impl_->ExtractAllFiles(context);
    // The loop only stops on a refused entry; the exception is raised here, after the context has
    // released its stream.
    if (!context.Failure().empty()) {
        KV_ERROR << "[Unzip::ExtractAllFiles][" << context.Failure() << "]";
        throw common::RuntimeException("Unzip::ExtractAllFiles: archive too large", context.Failure(), 0);
    }
}

void Unzip::ExtractAllFiles(const Path& folder) {
    UnzipImpl::FileStreamContext context(folder);
    impl_->ExtractAllFiles(context);
}

// The option kNoFolderNames shortens the listed names too. If reading the directory fails midway,
// the entries found so far are returned.
std::vector<std::shared_ptr<UnzipFileEntry>> Unzip::GetFileList() {
    std::vector<std::shared_ptr<UnzipFileEntry>> entries;
    UnzipImpl::FileEntryContext context(entries);
    impl_->ExtractAllFiles(context);
    return entries;
}

}  // namespace compress
}  // namespace dorvel
