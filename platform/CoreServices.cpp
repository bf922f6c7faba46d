/*
 * Turns a folder type into a path, makes sure the folder is there and hands the path over inside
 * an FSRef. FSFindFolder takes the text from FolderPath and fills the ref only on success;
 * FSRefMakePath later copies that text into the caller's own buffer, so it needs a ref filled
 * before. Relative values in the XDG variables and TMPDIR count as unset. proc_pidpath shares no
 * state with these and reads a link under /proc.
 */
#include "platform/CoreServices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/Folders.h"

namespace {

bool IsAbsolute(const char* value) { return value && value[0] == '/'; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The XDG_DOCUMENTS_DIR entry of user-dirs.dirs: a double-quoted value that is
// either "$HOME/..." or an absolute path, with '\' escaping the next character.
std::string DocumentsFromUserDirs(const std::string& home) {
    std::string configHome;
    const char* xdgConfig = std::getenv("XDG_CONFIG_HOME");
    if (IsAbsolute(xdgConfig))
        configHome = xdgConfig;
    else if (!home.empty())
        configHome = home + "/.config";
    else
        return std::string();

    // If the file cannot be opened, the loop ends at once and the empty result sends FolderPath on
    // to its default.
    std::ifstream in(configHome + "/user-dirs.dirs");
    static const std::string key = "XDG_DOCUMENTS_DIR=";
    std::string line;
    std::string result;
    while (std::getline(in, line)) {
        size_t pos = 0;
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        // pos is at most line.size() here, so compare cannot throw on a blank line; it only finds
        // a mismatch.
        if (line.compare(pos, key.size(), key) != 0) continue;
        pos += key.size();
        if (pos >= line.size() || line[pos] != '"') continue;
        ++pos;
        std::string value;
        bool closed = false;
        for (; pos < line.size(); ++pos) {
            char c = line[pos];
            // A backslash that ends the line has nothing to escape and is kept as text; such a
            // line has no closing quote and is skipped below.
            if (c == '\\' && pos + 1 < line.size()) {
                value += line[++pos];
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                value += c;
            }
        }
        if (!closed) continue;
        static const std::string homeVar = "$HOME";
        // The name must end at $HOME: with home /home/u, "$HOME/Docs" gives /home/u/Docs, while
        // "$HOMEX/Docs" matches neither branch and leaves the result as it was.
        if (value.compare(0, homeVar.size(), homeVar) == 0 &&
            (value.size() == homeVar.size() || value[homeVar.size()] == '/')) {
            if (home.empty()) continue;
            result = home + value.substr(homeVar.size());
        } else if (IsAbsolute(value.c_str())) {
            result = value;
        }
        // A later entry overrides an earlier one, as when the file is sourced.
    }
    return result;
}

std::string FolderPath(OSType type) {
    switch (type) {
        case kApplicationSupportFolderType: {
            const char* data = std::getenv("XDG_DATA_HOME");
            if (IsAbsolute(data)) return data;
            std::string home = dorvel::platform::HomeFolder();
            // An empty home stays empty instead of becoming "/.local/share", so that FSFindFolder
            // can answer fnfErr.
            return home.empty() ? home : home + "/.local/share";
        }
        case kDocumentsFolderType: {
            const char* docs = std::getenv("XDG_DOCUMENTS_DIR");
            if (IsAbsolute(docs)) return docs;
            std::string home = dorvel::platform::HomeFolder();
            std::string fromFile = DocumentsFromUserDirs(home);
            if (!fromFile.empty()) return fromFile;
            return home.empty() ? home : home + "/Documents";
        }
        case kTemporaryFolderType: {
            const char* tmp = std::getenv("TMPDIR");
            return IsAbsolute(tmp) ? std::string(tmp) : std::string("/tmp");
        }
        default:
            return std::string();
    }
}

}  // namespace

OSErr FSFindFolder(short vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef) {
    if (!foundRef || vRefNum != kUserDomain) return paramErr;
    if (folderType != kApplicationSupportFolderType && folderType != kDocumentsFolderType &&
        folderType != kTemporaryFolderType)
        return paramErr;
    std::string path = FolderPath(folderType);
    if (path.empty()) return fnfErr;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are gone by now, though a lone "/" stays. The longest path that fits is
    // 4095 bytes, which leaves one for the NUL.
    if (path.size() >= sizeof(foundRef->path)) return dirNFErr;

    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return dirNFErr;
    } else if (!createFolder) {
        return fnfErr;
    } else if (!dorvel::platform::CreateFolders(path, 0700)) {
        return dirNFErr;
    }
    std::memcpy(foundRef->path, path.c_str(), path.size() + 1);
    return noErr;
}

OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
    if (!ref || !path || maxPathSize == 0) return paramErr;
    // The bounded scan keeps the read inside the array; a length equal to the array's size means
    // no NUL was found.
    size_t length = strnlen(ref->path, sizeof(ref->path));
    if (length == 0 || length == sizeof(ref->path)) return paramErr;
    if (length + 1 > maxPathSize) return kFSPathTooLongErr;
    std::memcpy(path, ref->path, length + 1);
    return noErr;
}

int proc_pidpath(int pid, void* buffer, uint32_t buffersize) {
    if (!buffer || buffersize == 0) {
        errno = EINVAL;
        return 0;
    }
    std::string link =
        pid == getpid() ? std::string("/proc/self/exe") : "/proc/" + std::to_string(pid) + "/exe";
    char* out = static_cast<char*>(buffer);
    ssize_t n = readlink(link.c_str(), out, buffersize);
    if (n <= 0) return 0;
    // readlink cuts a long target silently and adds no NUL, so a completely filled buffer is
    // treated as too small; below that, out[n] is still inside the buffer.
    if (static_cast<size_t>(n) >= buffersize) {
        errno = ENAMETOOLONG;
        return 0;
    }
    out[n] = '\0';
    return static_cast<int>(n);
}
