/*
 * Locates the home folder, builds chains of folders and flushes folders to disk through direct
 * POSIX calls. CreateFolders and SyncFolder report a failed system call as an errno value, and the
 * path form of SyncFolder opens its own descriptor for the other form to flush.
 */
#include "platform/Folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace dorvel {
namespace platform {

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // pw_dir points into buf, so the returned string must copy it before buf goes.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

bool CreateFolders(const std::string& path, mode_t mode, std::string* failed) {
    auto fail = [&](const std::string& at, int error) {
        if (failed) *failed = at;
        // Set last, because the string copy above may allocate and change errno.
        errno = error;
        return false;
    };
    if (path.empty()) return fail(path, ENOENT);
    // Each prefix that ends before a '/' (and the whole path) in turn.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        // Skips repeated and trailing slashes: "/a//b/" tries just "/a" and "/a//b", and "/" tries
        // nothing.
        if (path[pos - 1] == '/') continue;
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), mode) == 0) continue;
        int error = errno;
        if (error != EEXIST) return fail(prefix, error);
        struct stat st;
        // EEXIST also covers plain files; stat follows links, so a link to a folder passes.
        if (stat(prefix.c_str(), &st) != 0) return fail(prefix, errno);
        if (!S_ISDIR(st.st_mode)) return fail(prefix, ENOTDIR);
    }
    return true;
}

int SyncFolder(int folder_fd) {
    while (fsync(folder_fd) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == EROFS) return 0;
        return errno;
    }
    return 0;
}

int SyncFolder(const std::string& folder) {
    int fd;
    do {
        fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // Kept as a value, so close cannot disturb it through errno.
    const int error = SyncFolder(fd);
    close(fd);
    return error;
}

}  // namespace platform
}  // namespace dorvel
