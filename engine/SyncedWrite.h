// Writing a whole file durably through an open descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace dorvel {
namespace kolvan {

// Writes all of bytes to fd, then fsync and close (the descriptor is closed in
// every case). 0 when all of it succeeded, else the errno of the first failure.
inline int WriteSyncClose(int fd, const std::string& bytes) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    int err = 0;
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        data += n;
        left -= size_t(n);
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    return err;
}

}  // namespace kolvan
}  // namespace dorvel
