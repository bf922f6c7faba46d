// Guards of process-wide settings that a test changes: each one sets its
// setting for the life of the object and puts back what was there before, also
// when the test ends early (a failed ASSERT, an exception). ScopedEnv
// (TestSupport.h) and LogCapture (LogCapture.h) are guards of the same kind.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/Log.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

// Any setting read and written through a pair of functions.
template <class T>
class ScopedSetting {
public:
    ScopedSetting(std::function<T()> get, std::function<void(T)> set, T value)
        : set_(std::move(set)), old_(get()) {
        set_(std::move(value));
    }
    ~ScopedSetting() { set_(old_); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::function<void(T)> set_;
    T old_;
};

// The local time zone (TZ, read anew by tzset).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { tzset(); }
    ~ScopedTimeZone() {
        env_.reset();
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

// A locale category of the C library; ok() tells whether the locale exists
// (when not, nothing changed).
class ScopedLocale {
public:
    ScopedLocale(int category, const char* name) : category_(category) {
        const char* old = std::setlocale(category, nullptr);
        old_ = old ? old : "C";
        ok_ = std::setlocale(category, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(category_, old_.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    bool ok() const { return ok_; }

private:
    int category_;
    std::string old_;
    bool ok_ = false;
};

// The file mode creation mask.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// The working folder.
class ScopedWorkingDir {
public:
    explicit ScopedWorkingDir(const std::string& path) {
        char* old = getcwd(nullptr, 0);
        if (!old) throw std::runtime_error("getcwd failed");
        old_ = old;
        std::free(old);
        if (chdir(path.c_str()) != 0) throw std::runtime_error("cannot change to " + path);
    }
    ~ScopedWorkingDir() {
        if (chdir(old_.c_str()) != 0) std::perror("chdir back");
    }
    ScopedWorkingDir(const ScopedWorkingDir&) = delete;
    ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

private:
    std::string old_;
};

// A standard file descriptor (1 for standard output, ...) sent to a file;
// standard output's buffer is flushed on the way in and out.
class ScopedRedirect {
public:
    ScopedRedirect(int fd, const std::string& path) : fd_(fd) {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_ = dup(fd);
        int file = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (saved_ < 0 || file < 0 || dup2(file, fd) < 0) {
            if (file >= 0) close(file);
            if (saved_ >= 0) close(saved_);
            throw std::runtime_error("cannot redirect to " + path);
        }
        close(file);
    }
    ~ScopedRedirect() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_, fd_);
        close(saved_);
    }
    ScopedRedirect(const ScopedRedirect&) = delete;
    ScopedRedirect& operator=(const ScopedRedirect&) = delete;

private:
    int fd_;
    int saved_ = -1;
};

// The diagnostic log's sink (null: none).
class ScopedLogSink {
public:
    explicit ScopedLogSink(dorvel::log::BaseLogger* sink) : old_(dorvel::log::Logger::getLogger()) {
        dorvel::log::Logger::initLogger(sink);
    }
    ~ScopedLogSink() { dorvel::log::Logger::initLogger(old_); }
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    dorvel::log::BaseLogger* old_;
};

}  // namespace kvtest
