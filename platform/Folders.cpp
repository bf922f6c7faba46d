/*
 * Finds the home folder and creates folder chains from the top down, one mkdir for each prefix of
 * the path. Neither function keeps state between calls.
 */
#include "platform/Folders.h"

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
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

bool CreateFolders(const std::string& path, mode_t mode, std::string* failed) {
    // errno is set last, because copying the string could change it.
    auto fail = [&](const std::string& at, int error) {
        if (failed) *failed = at;
        errno = error;
        return false;
    };
    if (path.empty()) return fail(path, ENOENT);
    // Each prefix that ends before a '/' (and the whole path) in turn.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        // Skips the empty names that repeated or trailing slashes make: "/a//b/" tries only "/a"
        // and "/a//b".
        if (path[pos - 1] == '/') continue;
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), mode) == 0) continue;
        int error = errno;
        // Making first and looking only on EEXIST means a folder that another process creates
        // meanwhile counts as success.
        if (error != EEXIST) return fail(prefix, error);
        struct stat st;
        if (stat(prefix.c_str(), &st) != 0) return fail(prefix, errno);
        if (!S_ISDIR(st.st_mode)) return fail(prefix, ENOTDIR);
    }
    return true;
}

}  // namespace platform
}  // namespace dorvel
