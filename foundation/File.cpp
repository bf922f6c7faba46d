/*
 * Answers questions about a path and changes what stands there, asking the system anew on each
 * call, since a File keeps nothing but its path. Failed calls in File go to HandleLastErrorImpl,
 * which turns errno into an exception, so nothing that could change errno may come between the
 * two. Folders are listed in two ways: DirectoryIteratorImpl opens a path and treats a failed open
 * as an empty folder, while ListFolder works from an open descriptor and returns the errno.
 * DirectoryIterator builds on the former and keeps its own path and file_ in step with the current
 * entry.
 */
#include "foundation/File.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/Handles.h"
#include "platform/Folders.h"

namespace dorvel {
namespace common {

namespace {

// The system's error text in English, whatever the process locale says.
std::string ErrorText(int error) {
    // Created once, on the first call, and kept for the life of the process. If it cannot be made,
    // the text is just the number, such as "error 5".
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (cLocale) return strerror_l(error, cLocale);
    return "error " + std::to_string(error);
}

}  // namespace

// FileImpl

FileImpl::FileImpl() = default;

FileImpl::FileImpl(const std::string& path) { SetPathImpl(path); }

FileImpl::~FileImpl() = default;

void FileImpl::SetPathImpl(const std::string& path) {
    path_ = path;
    // The length test keeps the root: "/" stays as it is, while "/tmp/" becomes "/tmp".
    if (path_.size() >= 2 && path_.back() == '/') path_.pop_back();
}

bool FileImpl::ExistsImpl() const {
    struct stat st;
    // stat follows links, so a link whose target is gone counts as not existing. Any other failure
    // also gives false.
    return stat(path_.c_str(), &st) == 0;
}

namespace {

// The first class that fits decides alone, as in the kernel's mode check: with mode 0044 the owner
// is refused although others may read. In the last class an effective user id of 0 is enough
// without the bit.
bool Permitted(const struct stat& st, mode_t ownerBit, mode_t groupBit, mode_t otherBit) {
    if (st.st_uid == geteuid()) return (st.st_mode & ownerBit) != 0;
    if (st.st_gid == getegid()) return (st.st_mode & groupBit) != 0;
    return (st.st_mode & otherBit) != 0 || geteuid() == 0;
}

}  // namespace

bool FileImpl::CanReadImpl() const {
    struct stat st;
    // A missing object is an exception here, not false. Callers that expect one must ask
    // ExistsImpl first.
    if (stat(path_.c_str(), &st) != 0) HandleLastErrorImpl(path_);
    return Permitted(st, S_IRUSR, S_IRGRP, S_IROTH);
}

bool FileImpl::CanWriteImpl() const {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) HandleLastErrorImpl(path_);
    return Permitted(st, S_IWUSR, S_IWGRP, S_IWOTH);
}

bool FileImpl::IsFileImpl() const {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) HandleLastErrorImpl(path_);
    return S_ISREG(st.st_mode);
}

bool FileImpl::IsDirectoryImpl() const {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) HandleLastErrorImpl(path_);
    return S_ISDIR(st.st_mode);
}

bool FileImpl::IsLinkImpl() const {
    struct stat st;
    if (lstat(path_.c_str(), &st) != 0) HandleLastErrorImpl(path_);
    return S_ISLNK(st.st_mode);
}

void FileImpl::RemoveImpl() const {
    int rc;
    // The link test comes first because IsDirectoryImpl follows links: a link to a folder would
    // reach rmdir, which fails on links. A dangling link would make it throw.
    if (IsLinkImpl()) {
        rc = unlink(path_.c_str());
    } else if (IsDirectoryImpl()) {
        rc = rmdir(path_.c_str());
    } else {
        rc = unlink(path_.c_str());
    }
    if (rc != 0) HandleLastErrorImpl(path_);
}

bool FileImpl::CreateDirectoryImpl() const {
    // ExistsImpl goes first since IsDirectoryImpl throws for a missing path. If a regular file has
    // the name, mkdir fails with EEXIST and FileExistsException follows.
    if (ExistsImpl() && IsDirectoryImpl()) return false;
    if (mkdir(path_.c_str(), 0777) != 0) HandleLastErrorImpl(path_);
    return true;
}

void FileImpl::HandleLastErrorImpl(const std::string& path) {
    // Saved before anything else, because building the exception may allocate and change errno.
    // The same value goes into the exception as its code.
    const int error = errno;
    switch (error) {
        case EPERM:
            throw FileAccessDeniedException("insufficient permissions", path, error);
        case ENOENT:
            throw FileNotFoundException(path, error);
        case EIO:
            throw IOException(path, error);
        case EACCES:
            throw FileAccessDeniedException(path, error);
        case EEXIST:
            throw FileExistsException(path, error);
        case ENOTDIR:
            throw OpenFileException("not a directory", path, error);
        case EISDIR:
            throw OpenFileException("not a file", path, error);
        case ENFILE:
        case EMFILE:
            throw FileException("too many open files", path, error);
        case ENOSPC:
            throw FileException("no space left on device", path, error);
        case EROFS:
            throw FileReadOnlyException(path, error);
        case ENAMETOOLONG:
            throw FileException("path syntax is not valid", path, error);
        case ENOTEMPTY:
            throw FileException("directory not empty", path, error);
        case EDQUOT:
            throw FileException("disk quota exceeded", path, error);
        default:
            throw FileException(ErrorText(error), path, error);
    }
}

// File

File::File() = default;
File::File(const std::string& path) : FileImpl(path) {}
// A null pointer becomes the empty path, since a std::string must not be built from null.
File::File(const char* path) : FileImpl(std::string(path ? path : "")) {}
File::File(const Path& path) : FileImpl(path.ToString()) {}
File::File(const File& other) : FileImpl(other.path_) {}
File::~File() = default;

File& File::operator=(const File& other) {
    if (&other != this) SetPathImpl(other.path_);
    return *this;
}

File& File::operator=(const std::string& path) {
    SetPathImpl(path);
    return *this;
}

File& File::operator=(const char* path) {
    SetPathImpl(std::string(path ? path : ""));
    return *this;
}

File& File::operator=(const Path& path) {
    SetPathImpl(path.ToString());
    return *this;
}

bool File::Exists() const { return ExistsImpl(); }
bool File::CanRead() const { return CanReadImpl(); }
bool File::CanWrite() const { return CanWriteImpl(); }
bool File::IsFile() const { return IsFileImpl(); }
bool File::IsDirectory() const { return IsDirectoryImpl(); }
bool File::IsLink() const { return IsLinkImpl(); }

void File::List(std::vector<std::string>& names) const {
    names.clear();
    DirectoryIteratorImpl it(path_);
    // The iterator's constructor has already moved to the first entry, so the loop begins with
    // Get; beginning with Next would lose that entry.
    for (std::string name = it.Get(); !name.empty(); name = it.Next()) names.push_back(name);
}

void File::List(std::vector<File>& files) const {
    files.clear();
    std::vector<std::string> names;
    List(names);
    for (const auto& name : names) files.emplace_back(path_ + "/" + name);
}

void File::Remove(bool recursive) {
    // Links are ruled out before the folder test, so a link to a folder is removed without
    // touching what it points to. The entries are collected before the first removal, and children
    // go before their parent because rmdir takes only empty folders. An exception stops the work
    // with the remaining entries still in place.
    if (recursive && !IsLinkImpl() && IsDirectoryImpl()) {
        std::vector<File> entries;
        List(entries);
        for (auto& entry : entries) entry.Remove(true);
    }
    RemoveImpl();
}

bool File::CreateDir() { return CreateDirectoryImpl(); }

void File::CreateDirs() { CreateDirs(0777); }

void File::CreateDirs(mode_t mode) {
    // Whatever exists at the path ends the call, a regular file included.
    if (ExistsImpl()) return;
    std::string failed;
    if (!platform::CreateFolders(path_, mode, &failed)) HandleLastErrorImpl(failed);
}

void File::HandleLastError(const std::string& path) { HandleLastErrorImpl(path); }

// ListFolder

int ListFolder(int folder_fd, std::vector<FolderEntry>& entries) {
    entries.clear();
    UniqueFd listed;
    do {
        // Opening "." gives a new open file with its own read position. A duplicate made by dup
        // would share the position with folder_fd and move it.
        listed.reset(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } while (!listed && errno == EINTR);
    if (!listed) return errno;
    const CHandle<DIR, ::closedir> dir(::fdopendir(listed.get()));
    if (!dir) return errno;
    // Released only after fdopendir has succeeded: earlier, a failure would leak the descriptor;
    // without the release, it would be closed twice.
    listed.release();  // the folder stream owns it now
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call makes the returned errno 0 for a complete listing.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) return errno;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.push_back({entry->d_name, entry->d_type});
    }
}

// DirectoryIteratorImpl

DirectoryIteratorImpl::DirectoryIteratorImpl(const std::string& path)
    : dir_(opendir(path.c_str())) {
    // Places the iterator on the first entry, so that Get is valid right after construction; it is
    // empty for an empty or unopened folder.
    Next();
}

DirectoryIteratorImpl::~DirectoryIteratorImpl() {
    if (dir_) closedir(dir_);
}

std::string DirectoryIteratorImpl::Next() {
    current_.clear();
    if (!dir_) return current_;
    // A read error ends the loop just as the end of the folder does, with current_ empty.
    while (struct dirent* entry = readdir(dir_)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        current_ = entry->d_name;
        break;
    }
    return current_;
}

// DirectoryIterator

DirectoryIterator::DirectoryIterator() = default;

DirectoryIterator::DirectoryIterator(const std::string& path) : Path(path, true) { Open(); }

DirectoryIterator::DirectoryIterator(const Path& path) : Path(path) {
    MakeDirectory();
    Open();
}

DirectoryIterator::DirectoryIterator(const File& file) : Path(file.GetPath(), true) { Open(); }

// impl_ is null after default construction, and deleting null does nothing.
DirectoryIterator::~DirectoryIterator() { delete impl_; }

void DirectoryIterator::Open() {
    impl_ = new DirectoryIteratorImpl(ToString());
    SetFileName(impl_->Get());
    // Copied after SetFileName, because file_ holds a path of its own and does not follow later
    // changes. Next keeps the same order.
    file_ = get_path();
}

bool DirectoryIterator::Next() {
    if (!impl_) return false;
    std::string name = impl_->Next();
    // Returns before the path or file_ changes, which is what leaves the last entry current at the
    // end.
    if (name.empty()) return false;
    SetFileName(name);
    file_ = get_path();
    return true;
}

}  // namespace common
}  // namespace dorvel
