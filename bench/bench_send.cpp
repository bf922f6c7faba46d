// The send road (folders in $TMPDIR, else /tmp: a tmpfs there shows the
// engine's own work, a disk what the syncs leave of it):
//  - VelcrestClient::Send2 of a 5 MB document and of one fixture invoice to a
//    local XML-RPC peer, beside the raw base64 encoding of the same document
//    plus a plain socket write of the encoded bytes to the same peer;
//  - a send run of 1,000 invoices against that peer: the engine's time per
//    invoice beside writing and reading the same request and reply bytes over
//    plain sockets (the peer answers at once), and beside that plus the same
//    durable file work done with plain calls (the archive copy written and
//    synced with its folder, the source removed, the duplicate log's line
//    appended and synced);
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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/PlainSocket.h"
#include "bench/StandinCore.h"
#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/Kolvan.h"
#include "engine/Options.h"
#include "foundation/Path.h"
#include "model/SimpleInvoice.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"
#include "transport/VelcrestClient.h"

namespace {

constexpr size_t kDocumentSize = 5 * 1024 * 1024;

using kvbench::standin::RpcResponse;

// A Trust Center that answers every call at once: a session for
// "kolvan.session.new", the client's own build for the version query, true
// for the session close and one accepting record for anything else; GET of a
// path it was given a file for serves that file.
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
        session_ = RpcResponse(kvbench::standin::SessionValue(base_));
        version_ = RpcResponse(kvbench::standin::NewestVersionValue());
        closed_ = RpcResponse(kvbench::standin::kClosedValue);
        accepted_ = RpcResponse(kvbench::standin::kAcceptedValue);
        thread_ = std::thread([this] { Serve(); });
    }
    ~RpcPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    const std::string& base() const { return base_; }
    // Set up before the calls begin.
    void Serve(const std::string& path, std::string content) { files_[path] = std::move(content); }
    // Whether write calls are kept whole for Take.
    void Record(bool on) { record_ = on; }
    // The write calls since the last Take, whole (head and body), with the replies.
    std::vector<std::pair<std::string, std::string>> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(writes_);
    }

private:
    void Serve() {
        std::string buf(1 << 16, '\0');
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // The head and the start of the body are kept (the method name is
            // there); the rest only when the calls are recorded.
            const bool record = record_;
            std::string request;
            size_t size = 0, end = std::string::npos, want = 0;
            for (;;) {
                ssize_t n = recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                size += size_t(n);
                if (record || request.size() < 4096) request.append(buf.data(), size_t(n));
                if (end == std::string::npos) {
                    end = request.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    size_t cl = request.find("Content-Length: ");
                    want = cl == std::string::npos || cl > end ? 0 : std::stoul(request.substr(cl + 16));
                }
                if (size - end - 4 >= want) break;
            }
            std::string reply;
            if (request.compare(0, 4, "GET ") == 0) {
                const size_t from = request.find(' ', 4);
                std::string path = request.substr(4, from - 4);
                if (path.compare(0, base_.size(), base_) == 0) path.erase(0, base_.size());
                const auto found = files_.find(path);
                reply = found == files_.end()
                            ? std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                            : "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(found->second.size()) +
                                  "\r\n\r\n" + found->second;
            } else {
                const auto called = [&](const char* method) {
                    return request.find(std::string("<methodName>") + method + "</methodName>") != std::string::npos;
                };
                const std::string& value = called("kolvan.session.new")        ? session_
                                           : called("kolvan.querynewversion2") ? version_
                                           : called("kolvan.session.close")    ? closed_
                                                                               : accepted_;
                reply = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                        std::to_string(value.size()) + "\r\n\r\n" + value;
                if (record && called("kolvan.velcrest.write2")) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    writes_.emplace_back(request, reply);
                }
            }
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::string base_;
    std::string session_, version_, closed_, accepted_;
    std::map<std::string, std::string> files_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> writes_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> record_{false};
    std::thread thread_;
};

using kvbench::standin::DirectSecurity;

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
    const int fd = kvbench::ConnectLoopback(port);
    if (fd < 0) return false;
    const std::string head = "POST /w HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
    const bool sent = kvbench::SendAll(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE) &&
                      kvbench::SendAll(fd, reinterpret_cast<const char*>(buf.data()), size_t(len));
    const std::string got = kvbench::ReadToEnd(fd);
    close(fd);
    return sent && got.compare(0, 12, "HTTP/1.0 200") == 0;
}

using kvbench::Since;

void Send2(benchmark::State& state, const std::string& doc) {
    RpcPeer peer;
    auto client = std::make_shared<dorvel::kolvan::VelcrestClient>(std::make_shared<DirectSecurity>(),
                                                                  peer.base() + "/c");
    if (!client->Connect("kolvan", "tamber")) {
        state.SkipWithError("no session");
        return;
    }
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
void BM_Send2_5MB(benchmark::State& state) { Send2(state, Document()); }
BENCHMARK(BM_Send2_5MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One invoice of the fixtures' size: what the HTTP client adds to each call.
void BM_Send2_Invoice(benchmark::State& state) {
    std::ifstream in(std::string(KOLVAN_FIXTURES_DIR) + "/trustcenter/invoices/valid-v4.xml", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    Send2(state, text.str());
}
BENCHMARK(BM_Send2_Invoice)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

std::shared_ptr<dorvel::kolvan::SimpleInvoice> Invoice(int n) {
    auto invoice = std::make_shared<dorvel::kolvan::SimpleInvoice>();
    invoice->set_id("KV-2024-" + std::to_string(100000 + n));
    invoice->set_amount(std::to_string(n % 997) + ".45");
    invoice->set_timestamp("1709287" + std::to_string(n % 1000));
    invoice->set_ean("7601000000017");
    invoice->set_zsr("A123456");
    return invoice;
}

// A fresh folder in the temporary folder ($TMPDIR, else /tmp; a tmpfs there
// leaves the disk out of the figures), removed with its files at the end.
struct BenchFolder {
    BenchFolder() {
        std::string name = dorvel::common::Path::Temp() + "/kv-bench-XXXXXX";
        if (!mkdtemp(name.data())) std::abort();
        path = name;
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

using kvbench::standin::ReadFile;
using kvbench::standin::Replace;
using kvbench::standin::WriteFile;
using kvbench::standin::kFixture;

// The process's core over a temporary user whose Trust Center is the peer,
// its configuration downloaded from there once.
struct BenchEngine {
    BenchFolder root;
    RpcPeer peer;
    std::shared_ptr<dorvel::kolvan::Kolvan> core;
    std::string output;

    static BenchEngine& Get() {
        static BenchEngine* engine = new BenchEngine();
        return *engine;
    }

private:
    BenchEngine() {
        namespace fs = std::filesystem;
        using dorvel::common::Path;
        kvbench::standin::PrepareCore(root.path, peer.base(),
                                      [&](const std::string& path, std::string text) { peer.Serve(path, std::move(text)); });

        core = dorvel::kolvan::Kolvan::Instance();
        core->set_sec_client(std::make_shared<DirectSecurity>());
        for (const char* folder : {"work", "invoices", "answers"}) fs::create_directories(root.path + "/" + folder);
        core->get_config()->set_path_work(Path(root.path + "/work", true));
        core->get_config()->set_path_invoice(Path(root.path + "/invoices", true));
        core->get_config()->set_path_response(Path(root.path + "/answers", true));
        core->RunReadStep();  // downloads the configuration
        output = root.path + "/work/output";
        fs::create_directories(output);
    }
};

// Plain sockets: the request's bytes written, the reply read to its end.
bool Replay(int port, const std::string& request) {
    const int fd = kvbench::ConnectLoopback(port);
    if (fd < 0) return false;
    const bool sent = kvbench::SendAll(fd, request.data(), request.size());
    const bool answered = !kvbench::ReadToEnd(fd).empty();
    close(fd);
    return sent && answered;
}

// A send run of state.range(0) invoices in W/output, each accepted at once.
void BM_SendRun(benchmark::State& state) {
    BenchEngine& engine = BenchEngine::Get();
    if (!engine.core->get_vc_client()) {
        state.SkipWithError("no configuration download");
        return;
    }
    const int count = int(state.range(0));
    engine.peer.Record(true);
    const std::string invoice = ReadFile(kFixture + "invoices/valid-v4.xml");
    const std::string mark = "request_id=\"KV-2024-0001\"";
    static int run = 0;
    double ours = 0, raw = 0, files = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++run;
        for (int i = 0; i < count; ++i)
            WriteFile(engine.output + "/i" + std::to_string(i) + ".xml",
                      Replace(invoice, mark, "request_id=\"KB-" + std::to_string(run) + "-" + std::to_string(i) + "\""));
        engine.peer.Take();
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        engine.core->RunSendStep();
        ours += Since(t0);

        state.PauseTiming();
        const auto writes = engine.peer.Take();
        if (int(writes.size()) != count) {
            state.SkipWithError("not every invoice was sent");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        for (const auto& [request, reply] : writes) {
            if (!Replay(engine.peer.port(), request)) state.SkipWithError("plain write failed");
            bytes += request.size() + reply.size();
        }
        raw += Since(t1);
        engine.peer.Take();

        const std::string from = engine.root.path + "/plain-" + std::to_string(run);
        const std::string to = from + "-archive";
        std::filesystem::create_directories(from);
        std::filesystem::create_directories(to);
        for (int i = 0; i < count; ++i) WriteFile(from + "/i" + std::to_string(i) + ".xml", invoice);
        const int log = open((engine.root.path + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const std::string line = "KB-1-1|123.45|1709287200|A123456|7601000000017|1709287000|0\n";
        auto t2 = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            const std::string name = "/i" + std::to_string(i) + ".xml";
            const std::string text = ReadFile(from + name);
            const int fd = open((to + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
            if (fd >= 0) close(fd);
            const int dir = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            fsync(dir);
            close(dir);
            unlink((from + name).c_str());
            if (!ok || write(log, line.data(), line.size()) != ssize_t(line.size()) || fdatasync(log) != 0)
                state.SkipWithError("plain file work failed");
        }
        files += Since(t2);
        close(log);
        state.ResumeTiming();
    }
    const double invoices = double(state.iterations()) * count;
    state.counters["ms_per_invoice"] = ours / invoices * 1e3;
    state.counters["raw_ms_per_invoice"] = raw / invoices * 1e3;
    state.counters["bytes_per_invoice"] = double(bytes) / invoices;
    state.counters["plain_files_ms_per_invoice"] = files / invoices * 1e3;
    if (raw > 0) state.counters["ratio_to_raw"] = ours / raw;
    if (raw + files > 0) state.counters["ratio_to_raw_and_plain_files"] = ours / (raw + files);
}
BENCHMARK(BM_SendRun)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
