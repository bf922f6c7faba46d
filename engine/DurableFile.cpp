#include "engine/DurableFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace dorvel {
namespace kolvan {
namespace durable {

namespace {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

int WriteAndSync(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Some file systems cannot synchronise a folder; that is no failure.
        if (errno != EINVAL && errno != EROFS) error = errno;
        break;
    }
    ::close(fd);
    return error;
}

int ReplaceFile(const std::string& path, const std::string& text) {
    return ReplaceFiles({{path, text}});
}

int ReplaceFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> temporaries;
    const auto removeTemporaries = [&temporaries](size_t from) {
        for (size_t i = from; i < temporaries.size(); ++i) ::unlink(temporaries[i].c_str());
    };
    for (const auto& [path, text] : files) {
        std::string name = path + ".tmp-XXXXXX";
        std::vector<char> buffer(name.begin(), name.end());
        buffer.push_back('\0');
        const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            removeTemporaries(0);
            return error;
        }
        temporaries.emplace_back(buffer.data());
        int error = WriteAndSync(fd, text);
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error != 0) {
            removeTemporaries(0);
            return error;
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (::rename(temporaries[i].c_str(), files[i].first.c_str()) != 0) {
            const int error = errno;
            removeTemporaries(i);
            return error;
        }
    }
    int error = 0;
    for (const auto& file : files) {
        const int synced = SyncFolder(FolderOf(file.first));
        if (error == 0) error = synced;
    }
    return error;
}

}  // namespace durable
}  // namespace kolvan
}  // namespace dorvel
