// Files that survive a crash, names that are never taken twice, and folders
// reached without following a link: the one place where the framework creates,
// places and moves its files.
//
//   UniqueFd folder = durable::OpenFolderBelow(archive, work, true, 0700, error);
//   std::string used;
//   error = durable::WriteNewFile(folder.get(), durable::Numbered("a.xml"), text, 0600, &used);
//   // used: "a.xml", or "a.1.xml" when a.xml was taken ...
//
// Every function answers 0 or the errno of the call that failed (EEXIST when
// every candidate name was taken). Nothing half-written is ever left under a
// name, and nothing that stands under a name is ever replaced, but by
// ReplaceFile and ReplaceFiles, whose purpose that is.
//
// Threads: any thread; nothing is shared.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Handles.h"

namespace dorvel {
namespace common {
namespace durable {

// Writes the whole text to the descriptor (short writes and EINTR retried).
// 0 or the errno; written (when given) counts the bytes that were written, also
// when the write failed part of the way.
int WriteAll(int fd, const std::string& text, size_t* written = nullptr);
// Writes the whole text, then synchronises the file.
int WriteAndSync(int fd, const std::string& text);
// Reads the descriptor to its end into text.
int ReadAll(int fd, std::string& text);

// Synchronises a folder, so that a file created, renamed or removed in it
// stays so. A file system that cannot synchronise a folder is no failure.
int SyncFolder(int folder_fd);
int SyncFolder(const std::string& folder);

// Replaces the file by one holding the text: written to a new temporary file
// in the same folder, synchronised, renamed over the path, the folder
// synchronised. On failure the temporary file is gone and the file at the path
// is as it was.
int ReplaceFile(const std::string& path, const std::string& text);
// Replaces several files (path, text) as ReplaceFile does, all or none: every
// new file is written and synchronised under its temporary name first, and only
// then are they renamed over their paths, in the order given. When a new file
// could not be written, no path was touched and no temporary file is left.
int ReplaceFiles(const std::vector<std::pair<std::string, std::string>>& files);

// The names a free-name search tries, the n-th for n = 0, 1, 2 ...; an empty
// name ends the search.
using Candidates = std::function<std::string(int n)>;
// "%s.%d.%s" from the name's base name (up to its last '.', the whole name
// without one), n and its extension (empty without one: "x" gives "x.1.").
std::string NumberedName(const std::string& name, int n);
// The name itself, then NumberedName(name, 1), (name, 2) ... (100000 of them).
Candidates Numbered(const std::string& name);
// The name alone.
Candidates Only(const std::string& name);

// Opens the folder `below` (a relative path, "" for the folder itself) of the
// folder open at `at`, one folder at a time with O_DIRECTORY|O_NOFOLLOW. With
// create, a missing folder is made with mode (less the umask) and its parent
// synchronised. A symbolic link in the way fails with ELOOP, anything else
// that is no folder with ENOTDIR, a ".." with EINVAL.
UniqueFd OpenFolderAt(int at, const std::string& below, bool create, mode_t mode, int& error);

// Opens a folder given by its path. When base (a folder's path ending in '/')
// is the leading part of it, base is opened as it is (a link there is the
// user's choice), and the folders below it are walked by OpenFolderAt.
// Otherwise the folder is opened as it is. With create, missing folders are
// made with mode.
UniqueFd OpenFolderBelow(const std::string& folder, const std::string& base, bool create, mode_t mode,
                         int& error);

// True for the error with which OpenFolderAt refuses a symbolic link where a
// folder belongs (ELOOP).
bool IsRefusedFolder(int error);

// Creates the file in the folder under the first free candidate name
// (O_CREAT|O_EXCL|O_NOFOLLOW, so that nothing in the way, a link included, is
// opened), writes the whole text, synchronises the file and the folder. used
// (when given) receives the name. On failure nothing stays under the name.
int WriteNewFile(int folder_fd, const Candidates& names, const std::string& text, mode_t mode,
                 std::string* used = nullptr);

// Moves the file `from` of one folder to the first free candidate name of
// another (or the same) folder, never replacing anything: a rename that does
// not replace; where the file system has none, a hard link and the removal of
// the old name; where there are no hard links either, or the folders lie on two
// file systems, a copy written under a name created anew (with mode),
// synchronised, then the removal of the old name (when that fails the copy goes
// again). The folders are synchronised. used (when given) receives the name.
int MoveWithoutReplacing(int from_folder_fd, const std::string& from, int to_folder_fd,
                         const Candidates& names, mode_t mode, std::string* used = nullptr);

// The first candidate that names nothing in the folder (a link and a folder
// count as taken). The search ends as well at a candidate whose existence
// cannot be determined.
std::string FirstFreeName(int folder_fd, const Candidates& names);

// Among the taken candidates before the first free one, the first that is a
// regular file (not followed through a link) holding exactly the text; empty
// when none does.
std::string FindHolding(int folder_fd, const Candidates& names, const std::string& text);

}  // namespace durable
}  // namespace common
}  // namespace dorvel
