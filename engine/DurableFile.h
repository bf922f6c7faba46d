// Writing files so that what was written survives a crash: every write and the
// close checked, the file and its folder synchronised.
//
// Threads: any thread; nothing is shared.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dorvel {
namespace kolvan {
namespace durable {

// Writes the whole text to the descriptor (short writes and EINTR retried),
// then synchronises it. 0, or the errno of the call that failed.
int WriteAndSync(int fd, const std::string& text);

// Synchronises a folder, so that a file created or renamed in it stays. 0, or
// the errno of the call that failed.
int SyncFolder(const std::string& folder);

// Replaces the file by one holding the text: written to a new temporary file
// in the same folder, synchronised, renamed over the path, the folder
// synchronised. 0, or the errno of the call that failed; then the temporary
// file is gone and the file at the path is as it was.
int ReplaceFile(const std::string& path, const std::string& text);

// Replaces several files (path, text) as ReplaceFile does, all or none: every
// new file is written and synchronised under its temporary name first, and only
// then are they renamed over their paths, in the order given. 0, or the errno
// of the call that failed; when a new file could not be written, no path was
// touched and no temporary file is left.
int ReplaceFiles(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace durable
}  // namespace kolvan
}  // namespace dorvel
