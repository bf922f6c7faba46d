// The send road:
//  - VelcrestClient::Send2 of a 5 MB document to a local XML-RPC peer, beside
//    the raw base64 encoding of the same document plus a plain socket write of
//    the encoded bytes to the same peer;
//  - the duplicate log's cost per accepted invoice with 1,000 and 10,000
//    entries held, beside appending and syncing one line of a plain file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/DuplicateLog.h"
#include "model/SimpleInvoice.h"
#include "transport/HinClient.h"
#include "transport/VelcrestClient.h"

namespace {

constexpr size_t kDocumentSize = 5 * 1024 * 1024;

std::string Response(const std::string& value) {
    return "<?xml version=\"1.0\"?>\n<methodResponse>\n<params>\n<param>\n" + value +
           "</param>\n</params>\n</methodResponse>\n";
}

// An XML-RPC peer that answers every call at once: a session for
// "kolvan.session.new", one accepting record for anything else.
class RpcPeer {
public:
    RpcPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 64);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        session_ = Response("<value><struct>\n<member><name>session</name><value><string>S1</string></value></member>\n"
                            "<member><name>url</name><value><string>" + base_ + "/w</string></value></member>\n"
                            "<member><name>url2</name><value><string>" + base_ + "/a</string></value></member>\n"
                            "</struct></value>\n");
        accepted_ = Response("<value><array><data>\n<value><array><data>\n<value><int>1</int></value>\n"
                             "<value><int>2</int></value>\n<value><int>4</int></value>\n<value><int>0</int></value>\n"
                             "<value><string>a.xml</string></value>\n<value><string>ok</string></value>\n"
                             "</data></array></value>\n</data></array></value>\n");
        thread_ = std::thread([this] { Serve(); });
    }
    ~RpcPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    const std::string& base() const { return base_; }
    size_t bytes_read() const { return read_; }
    size_t bytes_written() const { return written_; }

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
                read_ += size_t(n);
                if (!inBody) {
                    head.append(buf.data(), size_t(n));
                    size_t end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    size_t cl = head.find("Content-Length: ");
                    want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
                    body = head.size() - end - 4;
                    inBody = true;
                } else {
                    body += size_t(n);
                }
                if (body >= want) break;
            }
            const std::string& value =
                head.find("<methodName>kolvan.session.new</methodName>") != std::string::npos ? session_ : accepted_;
            const std::string reply =
                "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(value.size()) +
                "\r\n\r\n" + value;
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            written_ += reply.size();
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::string base_;
    std::string session_;
    std::string accepted_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> read_{0};
    std::atomic<size_t> written_{0};
    std::thread thread_;
};

// A security client without proxy that secures every host.
class DirectSecurity : public dorvel::kolvan::SecurityClient {
public:
    bool Load() override { return true; }
    void Unload() override {}
    std::string GetVersion() const override { return "direct"; }
    std::vector<std::string> GetLogins() const override { return {}; }
    uint16_t GetProxyPort() const override { return 0; }
    std::string GetProxyHost() const override { return std::string(); }
    bool Start(const std::string&) override { return true; }
    void AbortStart() override {}
    bool IsUrlSecure(std::string) const override { return true; }
    bool IsRunning(unsigned int) override { return true; }
    bool HasConnection() const override { return true; }
};

const std::string& Document() {
    static const std::string doc = [] {
        std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<invoice>\n";
        unsigned n = 0;
        while (d.size() < kDocumentSize) {
            d += "  <record id=\"" + std::to_string(n) + "\" amount=\"" + std::to_string(n * 37 % 10007) +
                 ".50\">Behandlung \xc3\xa4rztlich " + std::to_string(n * 7919) + "</record>\n";
            ++n;
        }
        d.resize(kDocumentSize);
        return d;
    }();
    return doc;
}

// The reference: base64 of the document and one plain POST of those bytes.
bool RawEncodeAndPost(int port, const std::string& doc, std::vector<unsigned char>& buf) {
    const int len = EVP_EncodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(doc.data()), int(doc.size()));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    const std::string head = "POST /w HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
    auto sendAll = [fd](const char* data, size_t size, int flags) {
        size_t sent = 0;
        while (sent < size) {
            ssize_t n = send(fd, data + sent, size - sent, flags);
            if (n <= 0) break;
            sent += size_t(n);
        }
        return sent == size;
    };
    const bool sent = sendAll(head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE) &&
                      sendAll(reinterpret_cast<const char*>(buf.data()), size_t(len), MSG_NOSIGNAL);
    char reply[4096];
    std::string got;
    for (ssize_t n; (n = recv(fd, reply, sizeof reply, 0)) > 0;) got.append(reply, size_t(n));
    close(fd);
    return sent && got.compare(0, 12, "HTTP/1.0 200") == 0;
}

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_Send2_5MB(benchmark::State& state) {
    RpcPeer peer;
    auto client = std::make_shared<dorvel::kolvan::VelcrestClient>(std::make_shared<DirectSecurity>(),
                                                                  peer.base() + "/c");
    if (!client->Connect("kolvan", "tamber")) {
        state.SkipWithError("no session");
        return;
    }
    const std::string& doc = Document();
    std::vector<unsigned char> buf(4 * ((doc.size() + 2) / 3) + 1);
    double ours = 0, raw = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const auto records = client->Send2(doc);
        ours += Since(t0);
        if (records.size() != 1 || client->HasError()) {
            state.SkipWithError("Send2 failed");
            break;
        }
        state.PauseTiming();
        auto t1 = std::chrono::steady_clock::now();
        const bool ok = RawEncodeAndPost(peer.port(), doc, buf);
        raw += Since(t1);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("plain write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
    if (raw > 0) state.counters["ratio_to_raw"] = ours / raw;
}
BENCHMARK(BM_Send2_5MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

std::shared_ptr<dorvel::kolvan::SimpleInvoice> Invoice(int n) {
    auto invoice = std::make_shared<dorvel::kolvan::SimpleInvoice>();
    invoice->set_id("KV-2024-" + std::to_string(100000 + n));
    invoice->set_amount(std::to_string(n % 997) + ".45");
    invoice->set_timestamp("1709287" + std::to_string(n % 1000));
    invoice->set_ean("7601000000017");
    invoice->set_zsr("A123456");
    return invoice;
}

// A fresh folder below /tmp, removed with its files at the end.
struct BenchFolder {
    BenchFolder() {
        char name[] = "/tmp/kv-bench-XXXXXX";
        path = mkdtemp(name) ? name : "/tmp";
    }
    ~BenchFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// Add of one accepted invoice to a log that holds state.range(0) entries,
// beside appending one line of the same length to a plain file and syncing it.
void BM_DuplicateLogAdd(benchmark::State& state) {
    BenchFolder folder;
    const std::string file = folder.path + "/kolvan.log";
    dorvel::kolvan::DuplicateLog log(dorvel::common::Path(file, false));
    const int held = int(state.range(0));
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < held; ++i) log.Add(Invoice(i), long(now));
    log.Add(Invoice(held));  // the file now holds every entry
    log.Save();
    const int plain = open((folder.path + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string line = "KV-2024-100000|123.45|" + std::to_string(now) + "|A123456|7601000000017|1709287000|0\n";
    int next = held + 1;
    double ours = 0, raw = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = log.Add(Invoice(next++));
        ours += Since(t0);
        state.PauseTiming();
        auto t1 = std::chrono::steady_clock::now();
        const bool wrote = write(plain, line.data(), line.size()) == ssize_t(line.size()) && fsync(plain) == 0;
        raw += Since(t1);
        state.ResumeTiming();
        if (!ok || !wrote) {
            state.SkipWithError("write failed");
            break;
        }
    }
    close(plain);
    if (raw > 0) state.counters["ratio_to_append"] = ours / raw;
    state.counters["held"] = double(held);
}
BENCHMARK(BM_DuplicateLogAdd)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
