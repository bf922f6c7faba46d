// File-system objects named by a path, and iteration over a folder.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/Path.h"

namespace dorvel {
namespace common {

class FileImpl {
public:
    virtual ~FileImpl();

protected:
    FileImpl();
    explicit FileImpl(const std::string& path);

    bool ExistsImpl() const;
    bool CanReadImpl() const;
    bool CanWriteImpl() const;
    bool IsFileImpl() const;
    bool IsDirectoryImpl() const;
    bool IsLinkImpl() const;
    void RemoveImpl() const;
    bool CreateDirectoryImpl() const;
    // Keeps the text with one trailing '/' removed (texts of two or more characters).
    void SetPathImpl(const std::string& path);
    [[noreturn]] static void HandleLastErrorImpl(const std::string& path);

    std::string path_;
};

// Questions about and changes to one file-system object. Failing system calls
// throw the family's file exceptions with errno as the code.
class File : private FileImpl {
public:
    File();
    File(const std::string& path);
    File(const char* path);
    File(const Path& path);
    File(const File& other);
    ~File() override;

    File& operator=(const File& other);
    File& operator=(const std::string& path);
    File& operator=(const char* path);
    File& operator=(const Path& path);

    const std::string& GetPath() const { return path_; }

    bool Exists() const;  // never throws
    bool CanRead() const;
    bool CanWrite() const;
    bool IsFile() const;
    bool IsDirectory() const;
    bool IsLink() const;  // the object itself, not what a link points to

    // Entries of the folder other than "." and ".."; empty when it cannot be opened.
    void List(std::vector<File>& files) const;
    void List(std::vector<std::string>& names) const;

    // Removes the object; a link is removed itself, never followed. With
    // recursive set a folder goes with everything in it.
    void Remove(bool recursive = false);
    // false when the folder exists already.
    bool CreateDir();
    // Creates the folder and its missing parents; nothing when the path exists.
    void CreateDirs();
    // The same with the given mode for the folders it creates (the umask
    // applies); folders that exist already keep theirs.
    void CreateDirs(mode_t mode);

    // Throws the exception for the current errno, naming path.
    [[noreturn]] static void HandleLastError(const std::string& path);
};

// One entry of a folder listing: its name and its type as the listing tells
// it (DT_REG, DT_DIR, DT_LNK ...; DT_UNKNOWN where the file system does not).
struct FolderEntry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

// Lists the folder open at folder_fd into entries (in the listing's order,
// "." and ".." left out), through a descriptor of its own: folder_fd stays
// open and as it was. 0, or the errno of the call that failed (entries then
// holds what was read until then).
int ListFolder(int folder_fd, std::vector<FolderEntry>& entries);

class DirectoryIteratorImpl {
public:
    explicit DirectoryIteratorImpl(const std::string& path);
    virtual ~DirectoryIteratorImpl();
    DirectoryIteratorImpl(const DirectoryIteratorImpl&) = delete;
    DirectoryIteratorImpl& operator=(const DirectoryIteratorImpl&) = delete;

    // The next entry other than "." and "..", or "" at the end.
    std::string Next();
    const std::string& Get() const { return current_; }

private:
    DIR* dir_;
    std::string current_;
};

// Walks the entries of one folder. The iterator is itself the path of the
// current entry (the folder with the entry's name as file name); an empty file
// name means there is no entry.
//
//   DirectoryIterator it(folder);
//   while (!it.GetFileName().empty()) {
//       ... it.get_file() ...
//       if (!it.Next()) break;
//   }
class DirectoryIterator : public Path {
public:
    DirectoryIterator();
    explicit DirectoryIterator(const std::string& path);
    explicit DirectoryIterator(const Path& path);
    explicit DirectoryIterator(const File& file);
    ~DirectoryIterator();
    DirectoryIterator(const DirectoryIterator&) = delete;
    DirectoryIterator& operator=(const DirectoryIterator&) = delete;

    // Moves to the next entry; false at the end, the current entry then stays.
    bool Next();

    const Path& get_path() const { return *this; }
    const File& get_file() const { return file_; }

private:
    void Open();

    File file_;
    DirectoryIteratorImpl* impl_ = nullptr;
};

}  // namespace common
}  // namespace dorvel
