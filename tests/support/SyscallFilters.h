// System-call filters that make this process meet a file system lacking
// something, or that watch its calls. For a test that runs in a child process
// of its own: a filter cannot be taken back.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

namespace detail {

// Installs a filter whose calls of this process's architecture go through
// body (which begins by loading what it looks at); calls of another
// architecture are allowed. True when the filter is in. With listener given,
// the filter's SECCOMP_RET_USER_NOTIF calls are handed to the descriptor that
// it receives.
inline bool InstallFilter([[maybe_unused]] std::initializer_list<sock_filter> body,
                          [[maybe_unused]] int* listener = nullptr) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    code.insert(code.end(), body);
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (!listener) return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    *listener = static_cast<int>(
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    return *listener >= 0;
#endif
}

// The path that the descriptor of the thread names, "?" when it names none.
inline std::string DescriptorPath(pid_t thread, long long fd) {
    const std::string link = "/proc/" + std::to_string(thread) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, size_t(n)) : "?";
}

// A text at an address of this process, read through /proc/self/mem (the
// watched thread wrote it, and waits in its call meanwhile).
inline std::string TextAt(unsigned long long address) {
    std::string text;
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return "?";
    char c;
    while (text.size() < PATH_MAX && pread(mem, &c, 1, static_cast<off_t>(address + text.size())) == 1 && c)
        text += c;
    close(mem);
    return text;
}

}  // namespace detail

// No no-replace rename and no hard links (FAT, many network shares): from the
// call on, renameat2 with flags fails with EINVAL, link and linkat with EPERM.
inline bool WithoutLinksOrNoReplaceRename() {
    return detail::InstallFilter({
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_link
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 6, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 6, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // renameat2: its flags (the fifth argument, low half) decide.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
    });
}

// No fallocate: from the call on it fails with EOPNOTSUPP.
inline bool WithoutFallocate() {
    return detail::InstallFilter({
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
}

// Watches the file-system calls that make a file stay (fsync, fdatasync) or
// give it its name (rename, renameat, renameat2) of this thread, and of the
// threads it starts, from Start() on: each is recorded, "fsync <path of the
// descriptor>" or "rename <new path>", and then made as asked. For a child
// process of its own: the filter cannot be taken back, and the watching thread
// (which shares the record) stays until the process ends.
class DurabilityWatch {
public:
    // False where no such filter can be installed (Linux before 5.5).
    bool Start() {
        int listener = -1;
        if (!detail::InstallFilter(
                {
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 5, 0),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 4, 0),
#ifdef __NR_rename
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
#else
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 3, 0),
#endif
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
                },
                &listener))
            return false;
        std::thread([record = record_, listener] { Serve(*record, listener); }).detach();
        return true;
    }

    // What was recorded, in the order of the calls.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(record_->mutex);
        return record_->calls;
    }

private:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> calls;
    };

    static void Serve(Record& record, int listener) {
        for (;;) {
            seccomp_notif call{};
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
                if (errno == EINTR || errno == ENOENT) continue;
                return;
            }
            const auto* a = call.data.args;
            std::string what;
            if (call.data.nr == __NR_fsync || call.data.nr == __NR_fdatasync) {
                what = "fsync " + detail::DescriptorPath(pid_t(call.pid), static_cast<long long>(a[0]));
            } else {
                // rename(old, new); renameat and renameat2(old folder, old, new folder, new, ...)
                const bool at = call.data.nr != kRename;
                std::string to = detail::TextAt(at ? a[3] : a[1]);
                const int folder = at ? static_cast<int>(a[2]) : AT_FDCWD;
                if (!to.empty() && to[0] != '/' && folder != AT_FDCWD)
                    to = detail::DescriptorPath(pid_t(call.pid), folder) + "/" + to;
                what = "rename " + to;
            }
            {
                std::lock_guard<std::mutex> lock(record.mutex);
                record.calls.push_back(what);
            }
            seccomp_notif_resp answer{};
            answer.id = call.id;
            answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
        }
    }

#ifdef __NR_rename
    static constexpr long kRename = __NR_rename;
#else
    static constexpr long kRename = -1;
#endif
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace kvtest
