/*
 * Builds crash-proof file work from a few small steps: exclusive creation, a full write with
 * fsync, a rename or link, then a sync of the folder that holds the name. The functions pass errno
 * values up as plain results, so each one saves errno before a cleanup call can overwrite it.
 * Searches for a free name take a Candidates function, call it with 0, 1, 2 and so on, and treat
 * an empty string as the end. Creating and moving work relative to open folder descriptors, which
 * OpenFolderAt and OpenFolderBelow obtain, while replacing works on paths.
 */
#include "foundation/DurableFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Folders.h"

namespace dorvel {
namespace common {
namespace durable {

namespace {

// How many numbered names a search tries before it gives up.
constexpr int kMostNumbered = 100000;

// The folder part by text alone: "in/a.xml" gives "in", "/a.xml" gives "/", and "a.xml" gives ".",
// so that the result can always be opened as a folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Repeats an open that a signal interrupted. On failure errno is still that of openat, which the
// callers read at once. The mode counts only with O_CREAT.
int OpenAgain(int at, const char* name, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::openat(at, name, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// The same folder: nothing to synchronise twice.
bool SameFolder(int a, int b) {
    // Two descriptors can stand for one folder, so device and inode are compared together. When
    // fstat fails the folders count as different, which costs one more sync and no correctness.
    struct stat sa {}, sb {};
    return a == b || (::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
                      sa.st_ino == sb.st_ino);
}

// The bytes of a regular file of the folder, not followed through a link.
int ReadRegular(int folder_fd, const std::string& name, std::string& bytes) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is
    // then checked on the open descriptor, so that the object checked is the object read.
    UniqueFd fd(OpenAgain(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    return ReadAll(fd.get(), bytes);
}

// Writes the bytes to a file created anew under name. EEXIST when the name is
// taken; on any other failure nothing stays under it.
int CreateWith(int folder_fd, const std::string& name, const std::string& bytes, mode_t mode) {
    // O_EXCL makes the test for a taken name and the creation one step. A failed open returns
    // before the unlink below, so a file that already had the name is not removed.
    UniqueFd fd(OpenAgain(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return errno;
    int error = WriteAndSync(fd.get(), bytes);
    // Close can be the first call to report a failed write, so its result counts too, but an
    // earlier error is the one kept.
    if (fd.close() != 0 && error == 0) error = errno;
    if (error != 0) ::unlinkat(folder_fd, name.c_str(), 0);
    return error;
}

}  // namespace

int WriteAll(int fd, const std::string& text, size_t* written) {
    const char* data = text.data();
    size_t left = text.size();
    if (written) *written = 0;
    // A write may take less than it was offered: if 4 of 10 bytes go out, data moves on by 4 and
    // the next round offers 6. An empty text makes no write call and succeeds.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        left -= static_cast<size_t>(n);
        if (written) *written += static_cast<size_t>(n);
    }
    return 0;
}

int WriteAndSync(int fd, const std::string& text) {
    if (const int error = WriteAll(fd, text)) return error;
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int ReadAll(int fd, std::string& text) {
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Zero bytes mean the end of the input. After an error, text keeps what had been read
        // until then.
        if (n == 0) return 0;
        text.append(buffer, static_cast<size_t>(n));
    }
}

int SyncFolder(int folder_fd) { return platform::SyncFolder(folder_fd); }

int SyncFolder(const std::string& folder) { return platform::SyncFolder(folder); }

int ReplaceFile(const std::string& path, const std::string& text) { return ReplaceFiles({{path, text}}); }

int ReplaceFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> temporaries;
    const auto removeTemporaries = [&temporaries](size_t from) {
        for (size_t i = from; i < temporaries.size(); ++i) ::unlink(temporaries[i].c_str());
    };
    for (const auto& [path, text] : files) {
        // The temporary file stands beside its target because rename cannot cross file systems.
        // mkostemp replaces the six X characters in place, hence the writable, null-terminated
        // copy of the name.
        std::string name = path + ".tmp-XXXXXX";
        std::vector<char> buffer(name.begin(), name.end());
        buffer.push_back('\0');
        UniqueFd fd(::mkostemp(buffer.data(), O_CLOEXEC));
        if (!fd) {
            const int error = errno;
            removeTemporaries(0);
            return error;
        }
        // Recorded before the first write, so that a failure from here on removes this file
        // together with the earlier ones.
        temporaries.emplace_back(buffer.data());
        int error = WriteAndSync(fd.get(), text);
        if (fd.close() != 0 && error == 0) error = errno;
        if (error != 0) {
            removeTemporaries(0);
            return error;
        }
    }
    // Starts only when every text is on disk under a temporary name, so a full disk shows up
    // before any target is touched.
    for (size_t i = 0; i < files.size(); ++i) {
        if (::rename(temporaries[i].c_str(), files[i].first.c_str()) != 0) {
            const int error = errno;
            // Entries before i already carry their final names. If the second of three renames
            // fails, i is 1 and temporaries 1 and 2 are removed.
            removeTemporaries(i);
            return error;
        }
    }
    int error = 0;
    // Every folder is synchronised even after one has failed, and the first error is the one
    // returned.
    for (const auto& file : files) {
        const int synced = SyncFolder(FolderOf(file.first));
        if (error == 0) error = synced;
    }
    return error;
}

std::string NumberedName(const std::string& name, int n) {
    // Only the last dot separates the extension: "a.b.xml" with 2 gives "a.b.2.xml".
    const size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    char numbered[1024];
    std::snprintf(numbered, sizeof numbered, "%s.%d.%s", base.c_str(), n, ext.c_str());
    return numbered;
}

Candidates Numbered(const std::string& name) {
    // The name is captured by value, so the function may outlive the caller's string. The limit is
    // inclusive: 100000 still gives a name, 100001 gives the empty one that ends the search.
    return [name](int n) -> std::string {
        if (n == 0) return name;
        if (n > kMostNumbered) return std::string();
        return NumberedName(name, n);
    };
}

Candidates Only(const std::string& name) {
    return [name](int n) { return n == 0 ? name : std::string(); };
}

UniqueFd OpenFolderAt(int at, const std::string& below, bool create, mode_t mode, int& error) {
    error = 0;
    // Opening "." yields a descriptor separate from at, which stays the caller's. With an empty
    // below, this one is the result.
    UniqueFd current(OpenAgain(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        error = errno;
        return UniqueFd();
    }
    size_t pos = 0;
    // Empty parts are skipped, so "a//b/" opens just "a" and then "b". O_NOFOLLOW guards only the
    // last component of a path, which is why each part gets an openat of its own.
    while (pos <= below.size()) {
        size_t slash = below.find('/', pos);
        if (slash == std::string::npos) slash = below.size();
        const std::string part = below.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            error = EINVAL;
            return UniqueFd();
        }
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(OpenAgain(current.get(), part.c_str(), flags));
        if (!next && errno == ENOENT && create) {
            // EEXIST means that someone else made the folder since the open failed. The second
            // open uses the same flags, so a link put there meanwhile is still refused.
            if (::mkdirat(current.get(), part.c_str(), mode) == 0) {
                SyncFolder(current.get());
            } else if (errno != EEXIST) {
                error = errno;
                return UniqueFd();
            }
            next.reset(OpenAgain(current.get(), part.c_str(), flags));
        }
        if (!next) {
            error = errno;
            // O_DIRECTORY answers ENOTDIR for a link as well: say which it is.
            struct stat st {};
            // If this look at the name fails as well, the error of the open stands.
            if ((error == ENOTDIR || error == ELOOP) &&
                ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            return UniqueFd();
        }
        // The assignment closes the parent, so only one level stays open between rounds.
        current = std::move(next);
    }
    return current;
}

UniqueFd OpenFolderBelow(const std::string& folder, const std::string& base, bool create, mode_t mode,
                         int& error) {
    error = 0;
    // The closing '/' keeps "/work/" from matching "/workshop". For "/work/in/a" the walk starts
    // at "/work/" and goes on with "in/a".
    const bool below = !base.empty() && base.back() == '/' && folder.size() >= base.size() &&
                       folder.compare(0, base.size(), base) == 0;
    const std::string start = below ? base : folder;
    UniqueFd opened(OpenAgain(AT_FDCWD, start.empty() ? "." : start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened && errno == ENOENT && create) {
        if (!platform::CreateFolders(start, mode)) {
            error = errno;
            return UniqueFd();
        }
        opened.reset(OpenAgain(AT_FDCWD, start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!opened) {
        error = errno;
        return UniqueFd();
    }
    if (!below) return opened;
    return OpenFolderAt(opened.get(), folder.substr(base.size()), create, mode, error);
}

bool IsRefusedFolder(int error) { return error == ELOOP; }

int WriteNewFile(int folder_fd, const Candidates& names, const std::string& text, mode_t mode,
                 std::string* used) {
    // Only a taken name leads to the next candidate: with a.xml and a.1.xml present, the third
    // round creates a.2.xml. Other errors end the search.
    for (int n = 0;; ++n) {
        const std::string name = names(n);
        if (name.empty()) return EEXIST;
        const int error = CreateWith(folder_fd, name, text, mode);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        if (const int synced = SyncFolder(folder_fd)) {
            ::unlinkat(folder_fd, name.c_str(), 0);
            return synced;
        }
        if (used) *used = name;
        return 0;
    }
}

int MoveWithoutReplacing(int from_folder_fd, const std::string& from, int to_folder_fd,
                         const Candidates& names, mode_t mode, std::string* used) {
    // The target folder is synchronised first, so that the new name is on disk before the removal
    // of the old one is forced there. The file has moved by now, so sync results do not change the
    // answer.
    const auto done = [&](const std::string& name) {
        SyncFolder(to_folder_fd);
        if (!SameFolder(from_folder_fd, to_folder_fd)) SyncFolder(from_folder_fd);
        if (used) *used = name;
        return 0;
    };
    std::string bytes;
    bool read = false;
    for (int n = 0;; ++n) {
        const std::string name = names(n);
        if (name.empty()) return EEXIST;
        const char* to = name.c_str();
        // The kernel checks and renames in one step, so no other process can take the name in
        // between.
        if (::renameat2(from_folder_fd, from.c_str(), to_folder_fd, to, RENAME_NOREPLACE) == 0)
            return done(name);
        int error = errno;
        if (error == EEXIST) continue;
        if (error == EINVAL || error == ENOSYS) {
            // No rename that refuses to replace: a hard link cannot replace
            // anything either.
            if (::linkat(from_folder_fd, from.c_str(), to_folder_fd, to, 0) == 0) {
                // If the old name cannot be removed, the new link goes again and the file keeps
                // its single old name.
                if (::unlinkat(from_folder_fd, from.c_str(), 0) == 0) return done(name);
                error = errno;
                ::unlinkat(to_folder_fd, to, 0);
                return error;
            }
            error = errno;
            if (error == EEXIST) continue;
        }
        // These errors, from the rename or from the link, lead on to copying. The source is read
        // once and its bytes serve all later candidates.
        if (error != EXDEV && error != EPERM && error != EOPNOTSUPP && error != EMLINK) return error;
        // Two file systems, or no hard links (FAT, many network shares): a copy
        // under a name created anew replaces nothing either.
        if (!read) {
            if (const int failed = ReadRegular(from_folder_fd, from, bytes)) return failed;
            read = true;
        }
        error = CreateWith(to_folder_fd, name, bytes, mode);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        // The old name goes only after CreateWith has synchronised the copy's contents.
        if (::unlinkat(from_folder_fd, from.c_str(), 0) != 0) {
            error = errno;
            ::unlinkat(to_folder_fd, to, 0);
            return error;
        }
        return done(name);
    }
}

// The answer holds only for the moment of the check. When the candidates run out, the last one
// comes back although it is taken: Only("a.xml") gives "a.xml" either way.
std::string FirstFreeName(int folder_fd, const Candidates& names) {
    std::string name;
    for (int n = 0;; ++n) {
        const std::string next = names(n);
        if (next.empty()) return name;
        name = next;
        struct stat st {};
        if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return name;
    }
}

std::string FindHolding(int folder_fd, const Candidates& names, const std::string& text) {
    for (int n = 0;; ++n) {
        const std::string name = names(n);
        if (name.empty()) return std::string();
        struct stat st {};
        if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::string();
        // Comparing sizes first spares reading files that cannot match. A candidate that cannot be
        // read counts as no match, and the search goes on.
        if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(text.size())) continue;
        std::string held;
        if (ReadRegular(folder_fd, name, held) == 0 && held == text) return name;
    }
}

}  // namespace durable
}  // namespace common
}  // namespace dorvel
