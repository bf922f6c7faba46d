/*
 * Splits a Unix path text into device, folders, file name and an absolute flag, lets callers edit
 * these parts and joins them again. Texts come in through ParseUnix, which hands each folder to
 * PushDirectory, where "." and ".." are resolved, so ToString only has to concatenate.
 * MakeDirectory and MakeFile move the last component between the folders and the file name. The
 * static functions at the end ask the environment or the system and return plain text, not a Path.
 */
#include "foundation/Path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/Exception.h"
#include "platform/CoreServices.h"

namespace dorvel {
namespace common {

Path::Path() = default;

Path::Path(const char* path, bool isDir) { Assign(path, isDir); }

Path::Path(const std::string& path, bool isDir) { Assign(path, isDir); }

Path::Path(const Path& other) = default;

Path& Path::operator=(const Path& other) { return Assign(other); }

Path& Path::Assign(const char* path, bool isDir) {
    // A null pointer counts as the empty text, since a std::string must not be built from null.
    return Assign(std::string(path ? path : ""), isDir);
}

Path& Path::Assign(const std::string& path, bool isDir) {
    ParseUnix(path, true);
    // Without this step "a/b" has the folder "a" and the file name "b"; with it both are folders.
    // "a/b/" has no file name after parsing, so isDir changes nothing there.
    if (isDir) MakeDirectory();
    return *this;
}

Path& Path::Assign(const Path& other) {
    if (&other != this) {
        node_ = other.node_;
        device_ = other.device_;
        name_ = other.name_;
        dirs_ = other.dirs_;
        absolute_ = other.absolute_;
    }
    return *this;
}

void Path::Clear() {
    node_.clear();
    device_.clear();
    name_.clear();
    dirs_.clear();
    absolute_ = false;
}

void Path::PushDirectory(const std::string& dir) {
    if (dir.empty() || dir == ".") return;
    if (dir == "..") {
        if (!dirs_.empty() && dirs_.back() != "..")
            dirs_.pop_back();
        else if (!absolute_)
            dirs_.push_back(dir);
        return;
    }
    dirs_.push_back(dir);
}

void Path::PushDirectories(const Path& path) {
    // Checked before the first push, so this path is unchanged when the exception is thrown.
    if (path.absolute_)
        throw RuntimeException("Path::PushDirectories: can't push absolute path", path.ToString(), 0);
    // Folders go through PushDirectory one by one, so a leading ".." takes away a folder of this
    // path: the folders "a/b/" with "../c/" give "a/c/". A file name in the argument is ignored.
    for (const auto& dir : path.dirs_) PushDirectory(dir);
}

// Parsed with isDir set, or the last component of "x/y" would be a file name and get lost.
void Path::PushDirectories(const char* path) { PushDirectories(Path(path, true)); }

void Path::PushDirectories(const std::string& path) { PushDirectories(Path(path, true)); }

void Path::PopDirectory() {
    if (!dirs_.empty()) dirs_.pop_back();
}

void Path::PopFrontDirectory() {
    if (!dirs_.empty()) dirs_.erase(dirs_.begin());
}

Path& Path::MakeDirectory() {
    if (!name_.empty()) {
        std::string name;
        // The swap empties name_ before the push. As the name passes through PushDirectory, a file
        // name ".." removes the last folder here instead of becoming one.
        name.swap(name_);
        PushDirectory(name);
    }
    return *this;
}

Path& Path::MakeFile() {
    if (!dirs_.empty() && name_.empty()) {
        name_ = dirs_.back();
        dirs_.pop_back();
    }
    return *this;
}

// Drops the file name first, and only without one goes up a folder: "a/b.txt" gives "a/", then the
// empty path, then "../", then "../../". An absolute path without folders stays as it is.
Path& Path::MakeParent() {
    if (!name_.empty()) {
        name_.clear();
    } else if (!dirs_.empty()) {
        if (dirs_.back() == "..")
            dirs_.push_back("..");
        else
            dirs_.pop_back();
    } else if (!absolute_) {
        dirs_.push_back("..");
    }
    return *this;
}

std::string Path::GetExtension() const {
    // The last dot counts, even a leading one: "a.tar.gz" has the extension "gz", and ".profile"
    // has the extension "profile" with an empty base name.
    std::string::size_type dot = name_.rfind('.');
    return dot == std::string::npos ? std::string() : name_.substr(dot + 1);
}

std::string Path::GetBaseName() const {
    std::string::size_type dot = name_.rfind('.');
    return dot == std::string::npos ? name_ : name_.substr(0, dot);
}

void Path::SetExtension(const std::string& ext) {
    std::string::size_type dot = name_.rfind('.');
    // The cut takes the dot along, so an empty ext leaves a name without a trailing dot.
    if (dot != std::string::npos) name_.resize(dot);
    if (!ext.empty()) {
        name_ += '.';
        name_ += ext;
    }
}

void Path::SetBaseName(const std::string& base) {
    // Read before name_ is overwritten, because the old extension is put behind the new base:
    // "a.txt" with the base "b" gives "b.txt".
    std::string ext = GetExtension();
    name_ = base;
    if (!ext.empty()) {
        name_ += '.';
        name_ += ext;
    }
}

std::string Path::ToString() const {
    std::string text;
    // A device is written as "/C:/", which ParseUnix reads back as the same device; "C:/a"
    // therefore comes out as "/C:/a".
    if (!device_.empty()) {
        text += '/';
        text += device_;
        text += ":/";
    } else if (absolute_) {
        text += '/';
    }
    for (const auto& dir : dirs_) {
        text += dir;
        // Each folder brings its own slash, so a path without a file name ends in one.
        text += '/';
    }
    text += name_;
    return text;
}

std::string Path::BuildUnix() const { return ToString(); }

// HOME is parsed without expanding a '~' of its own, so that a HOME that starts
// with "~/" cannot send the parser round in circles.
void Path::ParseUnix(const std::string& path, bool expandHome) {
    Clear();
    if (path.empty()) return;

    std::string::size_type pos = 0;
    if (path[0] == '/') {
        absolute_ = true;
        pos = 1;
    } else if (expandHome && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
        const char* home = std::getenv("HOME");
        Path homePath;
        homePath.ParseUnix(home ? home : "", false);
        // HOME usually has no slash at its end; its last component would otherwise be a file name
        // and be missing from the folders copied below. With HOME unset there are no folders, and
        // "~/x" becomes "/x".
        homePath.MakeDirectory();
        dirs_ = homePath.dirs_;
        absolute_ = true;
        pos = 1;
    }

    for (;;) {
        std::string::size_type slash = path.find('/', pos);
        if (slash == std::string::npos) break;
        std::string component = path.substr(pos, slash - pos);
        // Only a component before the first folder can be a device, and only when a slash follows
        // it; a lone "C:" ends up as the file name.
        if (dirs_.empty() && !component.empty() && component.back() == ':') {
            component.pop_back();
            device_ = component;
            absolute_ = true;
        } else {
            PushDirectory(component);
        }
        pos = slash + 1;
    }
    // What follows the last slash is stored as it stands, so in "a/.." the ".." stays a file name
    // until MakeDirectory pushes it.
    name_ = path.substr(pos);
}

std::string Path::Temp() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp ? std::string(tmp) : std::string("/tmp");
}

namespace {

std::string SpecialFolder(OSType type) {
    FSRef ref;
    // kCreateFolder asks for a missing folder to be made; a failure here or in the path conversion
    // gives the empty text.
    if (FSFindFolder(kUserDomain, type, kCreateFolder, &ref) != noErr) return std::string();
    UInt8 buffer[1024];
    if (FSRefMakePath(&ref, buffer, sizeof(buffer)) != noErr) return std::string();
    return std::string(reinterpret_cast<const char*>(buffer));
}

}  // namespace

std::string Path::UserAppData() { return SpecialFolder(kApplicationSupportFolderType); }

std::string Path::Documents() { return SpecialFolder(kDocumentsFolderType); }

std::string Path::Current() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
        // Only ERANGE, a buffer too small, is worth another try. The size doubles from 4096 bytes,
        // and the last attempt is made with 2 MiB.
        if (errno != ERANGE || buffer.size() > (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

std::string Path::Home() {
    const char* home = std::getenv("HOME");
    return home ? std::string(home) : std::string();
}

std::string Path::ExePath() {
    char buffer[PROC_PIDPATHINFO_MAXSIZE];
    // proc_pidpath returns the length of the path, and zero or less when it fails.
    if (proc_pidpath(getpid(), buffer, sizeof(buffer)) <= 0) return std::string();
    return std::string(buffer);
}

}  // namespace common
}  // namespace dorvel
