/*
 * Helpers for tests that touch the real system: temporary folders, environment variables, files,
 * shell commands, child processes and dropped root rights. Classes undo their change in the
 * destructor, so a test that fails early still leaves the process as it was. The privilege helpers
 * build on one another: NobodyCanReach runs its probe through RunAsNobody, which forks so that
 * only the child gives up root for good. ChildProcess connects a child's standard output to a pipe
 * that ReadLine consumes, and it must be reaped by Wait or Kill.
 */
#include "tests/support/TestSupport.h"

#include "tests/support/WaitFor.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvtest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, hence the writable,
    // null-terminated copy in buf.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kvtest.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // keeps a variable that was set but empty apart from one that was not set, so the destructor
    // knows whether to restore or remove it.
    if (const char* old = std::getenv(name.c_str())) {
        had_ = true;
        old_ = old;
    }
    setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const std::string& name, std::nullptr_t) : name_(name) {
    if (const char* old = std::getenv(name.c_str())) {
        had_ = true;
        old_ = old;
    }
    unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(content.data(), std::streamsize(content.size()));
    if (!out) throw std::runtime_error("short write " + path);
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Gives back what the last look at the file found, so after the 30 seconds there may be fewer than
// n lines. Text after the last newline is left out: "a\nb" yields only "a", so a half-written line
// is not taken for a whole one.
std::vector<std::string> WaitForLines(const std::string& path, size_t n) {
    std::vector<std::string> lines;
    WaitFor([&] {
        // Every attempt reads the file from its start, so the lines of the attempt before must go
        // or they would count twice.
        lines.clear();
        if (!FileExists(path)) return false;
        const std::string text = ReadFile(path);
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines.size() >= n;
    }, std::chrono::seconds(30));
    return lines;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    // Give back rights a test may have taken away so that everything goes.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The rights are added before increment steps into the entry, so a folder that was made
        // unreadable can still be entered. The outcome in ec is overwritten by increment, so one
        // failed change does not end the walk.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path, ec);
}

// The exit code, or -1 when the command could not be started or was ended by a signal. Only
// standard output is captured, and out is filled even when the command fails.
int RunCommand(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        // A single quote can't stand inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting reopened: a'b becomes 'a'\''b'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string FixturePath(const std::string& relative) {
    return std::string(KOLVAN_FIXTURES_DIR) + "/" + relative;
}

std::string PeersPath(const std::string& relative) {
    return std::string(KOLVAN_PEERS_DIR) + "/" + relative;
}

std::string Python() { return KOLVAN_PYTHON; }

bool IsRoot() { return geteuid() == 0; }

bool DropRootForNobody() {
    // The order matters: setgroups and setgid need root rights, which setuid takes away, so the
    // user id goes last.
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 && geteuid() == kNobody;
}

bool HandToNobodyAndDropRoot(const std::string& folder) {
    std::error_code ec;
    if (chown(folder.c_str(), kNobody, kNobody) != 0) return false;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // lchown changes a symbolic link itself and not its target, which may lie outside the
        // folder. This must all happen before the rights are dropped, since giving files away
        // needs root.
        if (lchown(it->path().c_str(), kNobody, kNobody) != 0) return false;
    }
    return !ec && DropRootForNobody();
}

int RunAsNobody(const std::function<int()>& check) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The child ends with 100 when root could not be dropped and 101 when check throws, so
        // check should return other codes. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be written twice.
        if (!DropRootForNobody()) _exit(100);
        int rc = 101;
        try {
            rc = check();
        } catch (...) {
        }
        _exit(rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NobodyCanReach(const std::string& folder) {
    return RunAsNobody([&] { return access(folder.c_str(), X_OK) == 0 ? 0 : 1; }) == 0;
}

std::string ToCrlf(const std::string& text) {
    // Each newline gets a carriage return, also one that already has it: "\r\n" becomes "\r\r\n".
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string Base64Encode(const std::string& data) {
    // Four characters for each started group of three bytes, plus the null that EVP_EncodeBlock
    // writes: 4 bytes need 4 * 2 + 1 = 9. The returned length leaves the null out, so resize cuts
    // it to 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    out.resize(size_t(n));
    return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The copy at descriptor 1 does not inherit O_CLOEXEC and survives execvp, while both
        // original pipe ends close there.
        dup2(fds[1], 1);
        // A process group of its own lets Kill reach the processes that the child starts as well.
        setpgid(0, 0);
        for (const auto& kv : extraEnv) putenv(const_cast<char*>(kv.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Without this the parent would itself hold the write end open, and ReadLine would never see
    // the end of the output.
    close(fds[1]);
    out_ = fds[0];
}

ChildProcess::~ChildProcess() {
    Kill();
    if (out_ >= 0) close(out_);
}

// Lines already buffered are returned first, even when the timeout is 0. The deadline is fixed
// once, so output arriving in pieces does not extend it, and an incomplete line stays in pending_
// for the next call.
bool ChildProcess::ReadLine(std::string& line, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        if (out_ < 0) return false;
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(out_);
            out_ = -1;
            // At the end of the output, a last line without a newline is still handed over once;
            // later calls return false.
            if (!pending_.empty()) {
                line = pending_;
                pending_.clear();
                return true;
            }
            return false;
        }
        pending_.append(buf, size_t(n));
    }
}

// Gives the exit code once; a second call, or one after Kill, returns -1, as does a child ended by
// a signal.
int ChildProcess::Wait() {
    if (reaped_ || pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Kill() {
    if (reaped_ || pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    // Sent to the child directly too, since the group does not exist until the child has run
    // setpgid.
    kill(pid_, SIGTERM);
    if (WaitFor(
            [this] {
                int status;
                pid_t r = waitpid(pid_, &status, WNOHANG);
                // A waitpid error other than EINTR means there is no child left to wait for, so it
                // also ends the wait. After one second without success SIGKILL follows, which
                // can't be ignored, so the blocking waitpid below returns.
                return r == pid_ || (r < 0 && errno != EINTR);
            },
            std::chrono::seconds(1))) {
        reaped_ = true;
        return;
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

}  // namespace kvtest
