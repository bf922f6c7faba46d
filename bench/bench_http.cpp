// A 5 MB POST over loopback through the HTTP client and its HTTP/1.0 layer,
// beside a plain blocking socket write of the same request to the same server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bench/PlainSocket.h"
#include "transport/HttpClient.h"

namespace {

// Decimal megabytes, 5,000,000 bytes, so the rate reported from payload.size() counts exactly
// these bytes.
constexpr size_t kPayload = 5 * 1000 * 1000;

// Accepts one connection after the other, reads a request of head and
// Content-Length body, answers 200 and closes.
class SinkServer {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
    // port(). The socket already listens before the thread starts, so a client may connect as soon
    // as the constructor returns and waits in the backlog until Serve accepts it.
    SinkServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // The flag comes first, then the join, then the close: Serve still uses fd_ until it returns.
    // When idle it notices the flag within about 100 ms, the poll timeout.
    ~SinkServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void Serve() {
        std::string buf(1 << 16, '\0');
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            size_t body = 0, want = 0;
            bool inBody = false;
            for (;;) {
                ssize_t n = recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                if (!inBody) {
                    head.append(buf.data(), size_t(n));
                    // The search runs over everything gathered so far, because the blank line may
                    // be split between two reads.
                    size_t end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    size_t cl = head.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ", and stoul stops at the carriage
                    // return after the digits. Without the header, want stays 0 and the reply
                    // follows the head at once.
                    want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
                    // The read that ends the head may already carry body bytes. With a 60-byte
                    // head in a first read of 65,536 bytes, end is 56 and body starts at 65,476.
                    body = head.size() - end - 4;
                    inBody = true;
                } else {
                    body += size_t(n);
                }
                // The byte count ends the request, not the end of the stream: PlainPost keeps its
                // socket open while it waits for the reply, so waiting for a close here would
                // block both sides.
                if (body >= want) break;
            }
            const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
            send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const std::string& Payload() {
    static const std::string payload = [] {
        std::string p(kPayload, '\0');
        // 31 is odd, so the pattern 7, 38, 69, ... passes through all 256 byte values before it
        // repeats, zero bytes included.
        for (size_t i = 0; i < p.size(); ++i) p[i] = char((i * 31 + 7) % 256);
        return p;
    }();
    return payload;
}

// The same request written with plain blocking socket calls.
bool PlainPost(int port, const std::string& payload) {
    const int fd = kvbench::ConnectLoopback(port);
    if (fd < 0) return false;
    const std::string head = "POST /sink HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
    // MSG_MORE lets the kernel hold back the small head and send it together with the start of the
    // body.
    const bool sent = kvbench::SendAll(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE) &&
                      kvbench::SendAll(fd, payload.data(), payload.size());
    // Returns only once the peer closes, which SinkServer does after each reply.
    const std::string reply = kvbench::ReadToEnd(fd);
    close(fd);
    return sent && reply.compare(0, 12, "HTTP/1.0 200") == 0;
}

using kvbench::Since;

// Each pass sends once through the client and once plainly, so both sums come from the same server
// and the same moments. Only the client's POST runs on the benchmark's timer; the counter divides
// the separately kept sums, so 1.2 means the client took 20% longer.
void BM_HttpClientPost5MB(benchmark::State& state) {
    SinkServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/sink";
    const std::string& payload = Payload();
    dorvel::kolvan::HttpClient client;
    double layer = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int status = client.Post(url, payload);
        layer += Since(t0);
        if (status != 200) {
            state.SkipWithError("POST failed");
            break;
        }
        state.PauseTiming();
        auto t1 = std::chrono::steady_clock::now();
        bool ok = PlainPost(server.port(), payload);
        plain += Since(t1);
        // Resumed before the check, so success and failure both leave this block with the timer
        // running.
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("plain write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
    if (plain > 0) state.counters["ratio_to_plain"] = layer / plain;
}
// Wall time, because the work is shared with the server thread and the caller spends part of it
// blocked on the socket.
BENCHMARK(BM_HttpClientPost5MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PlainSocketWrite5MB(benchmark::State& state) {
    SinkServer server;
    const std::string& payload = Payload();
    for (auto _ : state) {
        if (!PlainPost(server.port(), payload)) {
            state.SkipWithError("plain write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_PlainSocketWrite5MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
