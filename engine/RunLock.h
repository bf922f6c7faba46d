// Keeps the runs of two programs apart on one work folder (two copies of the
// application on the same settings, or two users sharing the folder): a run
// holds an exclusive lock (flock) on the file "kolvan.lock" of its work folder
// from its start to its end, and a run that finds the lock held does nothing.
// The kernel drops the lock when the process ends, however it ends, so that a
// crash leaves no stale lock behind; the file itself stays (it holds nothing).
//
// The lock file is made 0600, as every file of the work folder: a second user
// who shares the folder (its permissions opened for that) needs them opened
// for this file too; until then that user's runs are refused, never let go
// unlocked. A file system that cannot lock files at all (flock answers
// ENOLCK, EOPNOTSUPP ...) is no refusal: that folder goes unlocked, with a
// WARN record.
//
// Threads: a lock belongs to one run and is used on its worker thread only.
#pragma once

#include <string>
#include <vector>

#include "foundation/Handles.h"

namespace dorvel {
namespace kolvan {

class RunLock {
public:
    static constexpr const char* kFileName = "kolvan.lock";

    // Takes the lock of each folder without waiting, in the order given (a
    // folder named twice, or by two paths, once); a missing folder is made
    // (0700). Stops at the first that cannot be taken, giving back those it
    // took.
    explicit RunLock(const std::vector<std::string>& folders);
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    bool held() const { return error_ == 0; }
    // 0 when held; EWOULDBLOCK when another program holds a lock; otherwise
    // the errno why a lock file could not be opened or locked.
    int error() const { return error_; }
    // The lock file that could not be taken (empty when held).
    const std::string& file() const { return file_; }

private:
    std::vector<dorvel::common::UniqueFd> held_;
    int error_ = 0;
    std::string file_;
};

}  // namespace kolvan
}  // namespace dorvel
