// The plain reference the network benchmarks measure against: blocking socket
// calls to a peer on 127.0.0.1, and the wall time since a point.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kvbench {

// A connection to 127.0.0.1:port; -1 when it cannot be made.
inline int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes all size bytes; true when every byte went.
inline bool SendAll(int fd, const char* data, size_t size, int flags = MSG_NOSIGNAL) {
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(fd, data + sent, size - sent, flags);
        if (n <= 0) break;
        sent += size_t(n);
    }
    return sent == size;
}

// What the peer sends until it closes.
inline std::string ReadToEnd(int fd) {
    char buffer[4096];
    std::string got;
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, size_t(n));
    return got;
}

inline double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace kvbench
