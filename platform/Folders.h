// Folder helpers of the platform layer, shared with the layers above. Safe to
// call from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace dorvel {
namespace platform {

// $HOME when it is set and not empty, else the home folder of the effective
// user in the user database; empty when neither is known.
std::string HomeFolder();

// Creates path and every missing folder above it, each new one with mode (less
// the umask); folders that exist already are left as they are. True when path is
// a folder afterwards. On failure errno tells why (ENOTDIR when path or a folder
// on its way names something else) and failed, when given, names the folder that
// could not be made.
bool CreateFolders(const std::string& path, mode_t mode, std::string* failed = nullptr);

// Synchronises the folder open at folder_fd, so that a file created, renamed
// or removed in it stays so. 0, or the errno of the failed call; a file system
// that cannot synchronise a folder (EINVAL, EROFS) is no failure.
int SyncFolder(int folder_fd);
// The same for the folder at the path ("" for the working folder).
int SyncFolder(const std::string& folder);

}  // namespace platform
}  // namespace dorvel
