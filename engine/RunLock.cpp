/*
 * Takes a non-blocking exclusive flock per distinct folder and keeps the open descriptors, since
 * closing them gives the locks back. The constructor does all the work: error_ both ends the loop
 * and becomes the verdict callers read. An empty folder list counts as held.
 */
#include "engine/RunLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "engine/ClientConfig.h"
#include "engine/EngineLog.h"
#include "foundation/DurableFile.h"
#include "transport/ClientIdentity.h"

namespace dorvel {
namespace kolvan {

namespace {

// flock's answers for a file system that cannot lock at all.
bool CannotLock(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL; }

}  // namespace

RunLock::RunLock(const std::vector<std::string>& folders) {
    std::vector<std::pair<dev_t, ino_t>> locked;
    for (const std::string& path : folders) {
        std::string folder = path;
        if (folder.empty() || folder.back() != '/') folder += '/';
        // Set before anything can fail, so that a break leaves the name of the file at fault.
        file_ = folder + kFileName;
        const common::UniqueFd dir = common::durable::OpenFolderBelow(folder, "", true, kPrivateFolderMode, error_);
        struct stat st {};
        if (dir && ::fstat(dir.get(), &st) != 0) error_ = errno;
        if (error_ != 0) break;
        bool again = false;
        // Compared by device and inode, because two paths can lead to one folder: flock through a
        // second open of the same file would conflict with this object's own lock.
        for (const auto& [dev, ino] : locked) again = again || (dev == st.st_dev && ino == st.st_ino);
        if (again) continue;

        // Opened for reading only: that is all flock needs.
        common::UniqueFd fd(
            ::openat(dir.get(), kFileName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fd) {
            error_ = errno;
            break;
        }
        int result;
        while ((result = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (result != 0 && CannotLock(errno)) {
            KV_UWARN("kolvan") << "[RunLock][" << file_ << "][the file system cannot lock files ("
                               << SysErrText(errno) << "): runs of other programs over this folder are not kept apart]";
            // Noted although unlocked, so that a second path to this folder does not warn again.
            locked.emplace_back(st.st_dev, st.st_ino);
            continue;
        }
        if (result != 0) {
            error_ = errno == EAGAIN ? EWOULDBLOCK : errno;
            break;
        }
        locked.emplace_back(st.st_dev, st.st_ino);
        held_.push_back(std::move(fd));
    }
    if (error_ != 0) {
        // All or nothing: closing the descriptors frees the folders locked before the failure.
        held_.clear();
    } else {
        file_.clear();
    }
}

}  // namespace kolvan
}  // namespace dorvel
