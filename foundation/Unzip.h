// Reading zip archives from a file or from bytes in memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/Path.h"

namespace dorvel {
namespace compress {

DORVEL_DECLARE_EXCEPTION(NoZipFileException, ::dorvel::common::RuntimeException)

class UnzipFileEntryImpl;
class UnzipImpl;

// The description of one file entry of an archive.
class UnzipFileEntry {
public:
    ~UnzipFileEntry();
    UnzipFileEntry(const UnzipFileEntry&) = delete;
    UnzipFileEntry& operator=(const UnzipFileEntry&) = delete;

    uint64_t get_uncompressed_size() const;
    uint64_t get_compressed_size() const;
    // Compressed size as a whole percentage of the uncompressed size; 0 for an empty entry.
    float get_ratio() const;
    bool get_crypt() const;
    // "Stored", "Defl:N", "Defl:X", "Defl:F", "BZip2 " or "Unkn. ".
    const std::string& get_compression_method() const;
    const common::Path& get_filename() const;

private:
    friend class UnzipImpl;
    explicit UnzipFileEntry(UnzipFileEntryImpl* impl);

    std::unique_ptr<UnzipFileEntryImpl> impl_;
};

// A zip archive opened for reading. Failures of the zip library while entries
// are read are printed as lines on standard output and end the extraction; what
// was extracted before stays.
class Unzip {
public:
    // Option bit: entry names lose their folder part.
    enum : uint32_t { kNoFolderNames = 1 };

    Unzip();
    ~Unzip();
    Unzip(const Unzip&) = delete;
    Unzip& operator=(const Unzip&) = delete;

    // FileNotFoundException when the path is no regular file, NoZipFileException
    // when it is no zip archive.
    void Open(const std::string& path);
    void Open(const common::Path& path);
    // The archive from bytes in memory (copied); NoZipFileException when they are
    // no zip archive.
    void OpenFromContent(const std::string& content);

    void set_options(uint32_t options);
    uint32_t get_options() const;

    // What an archive unpacked into memory may hold: one entry, and all
    // entries together (far above any configuration package).
    static constexpr uint64_t kMaxEntrySize = uint64_t(64) << 20;
    static constexpr uint64_t kMaxTotalSize = uint64_t(256) << 20;

    // Other limits for ExtractAllFiles into a map (tests use small ones).
    void set_limits(uint64_t max_entry, uint64_t max_total);

    // Every file entry's content under its name, each held once; other
    // elements of the map stay. An entry past the entry limit (kMaxEntrySize),
    // or entries past the total limit (kMaxTotalSize) together, stop the
    // extraction: RuntimeException naming the entry (what was extracted before
    // it stays in the map).
    void ExtractAllFiles(std::map<std::string, std::string>& files);
    // Every entry below the folder. Entries that would land on the folder itself
    // or outside it are skipped; an absolute entry name throws RuntimeException.
    void ExtractAllFiles(const common::Path& folder);
    // The file entries in archive order; nothing is extracted.
    std::vector<std::shared_ptr<UnzipFileEntry>> GetFileList();

private:
    std::unique_ptr<UnzipImpl> impl_;
};

}  // namespace compress
}  // namespace dorvel
