// The HTTP/1.0 client layer (see nanohttp.h).
#include "transport/contrib/nanohttp/nanohttp.h"
#include "transport/contrib/nanohttp/NanoHttpTestSeam.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <libxml/uri.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "foundation/Handles.h"
#include "foundation/Log.h"
#include "foundation/LogRedact.h"

namespace cheating __attribute__((visibility("hidden"))) {

std::atomic<uint32_t> timeout{20};
std::string proxy;
int proxyPort = 0;
std::atomic<bool> initialized{false};
std::mutex defaultsLock;
std::atomic<size_t> maxReplySize{size_t(256) << 20};
std::atomic<unsigned> maxWait{0};
std::atomic<int> cancelledReplyWaitMs{kCancelledReplyWaitMs};

namespace {

constexpr int kDomainHttp = 10;     // libxml2's error domain for HTTP
constexpr int kUrlSyntax = 2020;    // a URL that is no valid HTTP URL
constexpr int kUnknownHost = 2022;  // a URL without host

constexpr size_t kInitialBuffer = 65000;
// The most one recv call takes, and the free space PrepareBuffer guarantees behind the fill
// position before it.
constexpr size_t kRecvChunk = 4096;
constexpr size_t kMaxLine = 4095;
constexpr int kMaxRedirects = 10;

// xmlNanoHTTPSend works only in kStateWrite and xmlNanoHTTPRecv only in kStateRead; in another
// state they return 0 without touching the socket.
enum State { kStateNone = 0, kStateWrite = 1, kStateRead = 2, kStateClosed = 4 };

std::once_flag environmentOnce;

// Writes the log line and nothing else; a caller that has to mark the reply as cut sets failed
// itself.
void IoErr(int code, const char* text) {
    KV_ERROR << "[__xmlIOErr][a=" << kDomainHttp << "][b=" << code << "][c=" << text << "]";
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Whether line begins with name, letter case aside (ASCII only).
bool StartsWithNoCase(const std::string& line, const char* name) {
    size_t n = std::strlen(name);
    if (line.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (LowerAscii(line[i]) != LowerAscii(name[i])) return false;
    return true;
}

// A null text counts as having no line break, so optional arguments can be passed as they are.
bool HasLineBreak(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

// Extra header text must be complete lines, each ended by "\r\n", with no other
// carriage return or line feed and no empty line (which would end the head).
bool HeaderBlockIsSound(const char* headers) {
    if (!headers) return true;
    size_t n = std::strlen(headers);
    if (n == 0) return true;
    // The block is pasted into the head as it is, so its last line must be closed or the next
    // header would run into it.
    if (n < 2 || headers[n - 2] != '\r' || headers[n - 1] != '\n') return false;
    size_t lineStart = 0;
    for (size_t i = 0; i < n; ++i) {
        if (headers[i] == '\r') {
            // lineStart is where the current line began, so a "\r" there means an empty line. In
            // "A: 1\r\n\r\n" the first pair sets lineStart to 6, and the "\r" at 6 is refused.
            if (i + 1 >= n || headers[i + 1] != '\n' || i == lineStart) return false;
            ++i;
            lineStart = i + 1;
        } else if (headers[i] == '\n') {
            return false;
        }
    }
    return true;
}

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// How often a wait asks the cancel check.
constexpr std::chrono::milliseconds kCancelSlice{100};
// No deadline lies further than this after the exchange's start.
constexpr unsigned long long kLongestDeadline = 100ULL * 365 * 24 * 3600;  // seconds

// What bounds one exchange in time: the time-out of each single wait, the
// deadline of the whole exchange and a cancel (see nanohttp.h).
struct Budget {
    // Why a wait ended.
    enum End { kReady, kTimedOut, kDeadline, kCancelled, kFailed };

    unsigned timeout = 0;  // seconds per wait; 0: no limit, and no deadline
    TimePoint start = SteadyClock::now();
    unsigned long long moved = 0;  // bytes sent and received
    xmlNanoHTTPCancelCheck cancelCheck = nullptr;
    void* cancelContext = nullptr;
    bool keepReplyWait = false;
    bool requestWritten = false;     // the request of this hop went out whole
    std::optional<TimePoint> cutoff;  // the end a cancel set

    // Whether the cancel check is asked.
    bool Cancellable() const { return cancelCheck != nullptr; }
    // The reply to a request that went out whole is waited for longer after
    // a cancel (kCancelledReplyWaitMs) than any other wait.
    bool KeepsReplyWait() const { return keepReplyWait && requestWritten; }
    void RequestWritten() {
        requestWritten = true;
        // A cancel that came while the request went out sets the longer end
        // at its next check.
        if (keepReplyWait) cutoff.reset();
    }
    std::optional<TimePoint> Deadline() const {
        if (timeout == 0) return std::nullopt;
        unsigned long long seconds = (unsigned long long)kExchangeTimeFactor * timeout;
        if (seconds > kLongestDeadline) seconds = kLongestDeadline;
        return start + std::chrono::seconds(seconds) +
               std::chrono::microseconds(moved * 1000000ULL / kMinimumRate);
    }
    // Asks the cancel check (while it may be asked); why the exchange must end
    // now, or kReady.
    End Check(TimePoint now) {
        if (Cancellable()) {
            if (!cutoff && cancelCheck(cancelContext) != 0)
                cutoff = now + std::chrono::milliseconds(KeepsReplyWait() ? cancelledReplyWaitMs.load() : kCancelGraceMs);
            if (cutoff && now >= *cutoff) return kCancelled;
        }
        const std::optional<TimePoint> deadline = Deadline();
        if (deadline && now >= *deadline) return kDeadline;
        return kReady;
    }
};

// The error text of a wait that ended without the socket being ready.
const char* EndText(Budget::End end, const char* timedOut, const char* failed) {
    switch (end) {
        case Budget::kTimedOut:
            return timedOut;
        case Budget::kDeadline:
            return "exchange deadline passed";
        case Budget::kCancelled:
            return "exchange cancelled";
        default:
            return failed;
    }
}

// Waits until the socket is ready for events: at most the time-out, never
// beyond the exchange's deadline or the end a cancel set, asking the cancel
// check meanwhile. kReady with the poll result flags in ready, or why not.
Budget::End WaitFor(Budget& budget, int fd, short events, short& ready) {
    std::optional<TimePoint> waitEnd;
    if (budget.timeout != 0) waitEnd = SteadyClock::now() + std::chrono::seconds(budget.timeout);
    for (;;) {
        const TimePoint now = SteadyClock::now();
        const Budget::End end = budget.Check(now);
        if (end != Budget::kReady) return end;
        if (waitEnd && now >= *waitEnd) return Budget::kTimedOut;
        // Until the earliest of these; the loop head decides what it was.
        std::optional<TimePoint> until = waitEnd;
        const auto earlier = [&until](std::optional<TimePoint> t) {
            if (t && (!until || *t < *until)) until = t;
        };
        earlier(budget.Deadline());
        if (budget.Cancellable()) {
            earlier(budget.cutoff);
            earlier(now + kCancelSlice);
        }
        int ms = -1;
        if (until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
            ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
        }
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, ms);
        if (r > 0) {
            ready = p.revents ? p.revents : events;
            return Budget::kReady;
        }
        if (r == 0 || errno == EINTR) continue;
        return Budget::kFailed;
    }
}

// Allocated with malloc because the copy goes out through the C interface, where free releases it.
// Null means either no text or no memory; callers compare with the source to tell which.
char* CopyText(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    char* copy = static_cast<char*>(std::malloc(text->size() + 1));
    if (copy) std::memcpy(copy, text->c_str(), text->size() + 1);
    return copy;
}

}  // namespace

// The context of one exchange.
struct xmlNanoHTTPCtxt {
    std::optional<std::string> protocol;
    std::optional<std::string> hostname;
    int port = 80;
    std::string path;
    std::optional<std::string> query;
    int fd = -1;
    int state = kStateNone;
    std::string out;       // the request head
    size_t outPos = 0;     // how much of it went out
    char* inBuf = nullptr;
    size_t content = 0;    // where the body begins
    size_t inFill = 0;     // end of the received data
    size_t inRead = 0;     // next byte to hand out
    size_t inSize = 0;
    int last = 0;          // result of the last receive
    int returnValue = 0;   // status code
    int version = 0;       // major * 10 + minor
    long long contentLength = -1;
    std::optional<std::string> contentType;
    std::optional<std::string> location;
    std::optional<std::string> authHeader;
    std::optional<std::string> encoding;
    std::optional<std::string> mimeType;
    Budget budget;

    // Counts the head as well and is not reduced when the buffer is compacted, so the size limit
    // holds for the whole exchange.
    size_t received = 0;   // bytes received in this exchange
    size_t delivered = 0;  // body bytes handed out
    // eof and failed both stop further receives. After eof a body without Content-Length is
    // complete; after failed it is not, and xmlNanoHTTPRead ends with -1 instead of 0.
    bool eof = false;      // the peer closed in order
    bool failed = false;   // the reply was cut (time-out, reset, failure, too large)
    bool headComplete = false;
};

namespace {

// Null means no memory. A URL that does not parse still gives a context, one without protocol,
// which the caller reports as a bad URL.
xmlNanoHTTPCtxt* xmlNanoHTTPNewCtxt(const char* url) {
    auto* ctxt = new (std::nothrow) xmlNanoHTTPCtxt;
    if (!ctxt) return nullptr;
    // The 1 asks libxml2 for the raw parts: percent escapes stay as written and go into the
    // request unchanged.
    const dorvel::common::XmlUriHandle uri(xmlParseURIRaw(url, 1));
    if (!uri) return ctxt;
    // A larger port would be cut to 16 bits when connecting: 65616 would turn into 80.
    if (uri->scheme && uri->server && uri->port <= 65535) {
        ctxt->protocol = uri->scheme;
        ctxt->hostname = uri->server;
        ctxt->path = uri->path ? uri->path : "/";
        if (uri->query_raw)
            ctxt->query = uri->query_raw;
        else if (uri->query)
            ctxt->query = uri->query;
        // Without a port in the URL the member's initial 80 stays.
        if (uri->port > 0) ctxt->port = uri->port;
    }
    return ctxt;
}

// Accepts null, which the exception handler of xmlNanoHTTPMethodRedir relies on. The socket is
// closed here, so the context must own it by then.
void xmlNanoHTTPFreeCtxt(xmlNanoHTTPCtxt* ctxt) {
    if (!ctxt) return;
    std::free(ctxt->inBuf);
    ctxt->inBuf = nullptr;
    ctxt->state = kStateClosed;
    if (ctxt->fd >= 0) {
        close(ctxt->fd);
        ctxt->fd = -1;
    }
    delete ctxt;
}

// Makes room for one receive: unread data moves to the start once the read
// position is more than one receive past it; the buffer doubles when less than
// one receive is free behind the fill position.
bool PrepareBuffer(xmlNanoHTTPCtxt* ctxt) {
    // Allocated at the first receive, so a context that fails before connecting costs no buffer.
    if (!ctxt->inBuf) {
        ctxt->inBuf = static_cast<char*>(std::malloc(kInitialBuffer));
        if (!ctxt->inBuf) return false;
        ctxt->inSize = kInitialBuffer;
        ctxt->content = ctxt->inFill = ctxt->inRead = 0;
    }
    // With inRead 5000 and inFill 9000, the 4000 unread bytes move to the start and inFill becomes
    // 4000. Until inRead passes one chunk nothing moves, which spares a memmove for small reads.
    if (ctxt->inRead > kRecvChunk) {
        const size_t shift = ctxt->inRead;
        std::memmove(ctxt->inBuf, ctxt->inBuf + shift, ctxt->inFill - shift);
        ctxt->inFill -= shift;
        ctxt->inRead = 0;
        // Once the start of the body has been moved out of the buffer, content stays at 0.
        ctxt->content = ctxt->content > shift ? ctxt->content - shift : 0;
    }
    // With 61000 of 65000 bytes filled, 4000 are free, less than a chunk, so the buffer grows to
    // 130000.
    if (ctxt->inSize - ctxt->inFill < kRecvChunk) {
        // One chunk above the limit: a reply of exactly the permitted size still leaves room for
        // the receive that finds the end of the stream.
        const size_t limit = maxReplySize.load() + kRecvChunk;
        // Already at full size and still too little room. The second test keeps the doubling below
        // from overflowing.
        if (ctxt->inSize >= limit || ctxt->inSize > SIZE_MAX / 2) {
            IoErr(0, "reply too large");
            ctxt->failed = true;
            return false;
        }
        size_t size = ctxt->inSize * 2;
        if (size > limit) size = limit;
        // Held in its own pointer: if realloc fails, inBuf is still valid and the caller can free
        // it.
        char* grown = static_cast<char*>(std::realloc(ctxt->inBuf, size));
        if (!grown) return false;
        ctxt->inBuf = grown;
        ctxt->inSize = size;
    }
    return true;
}

}  // namespace

int xmlNanoHTTPRecv(xmlNanoHTTPCtxt* ctxt);
int xmlNanoHTTPConnectHost(const char* host, int port, Budget& budget);
size_t xmlNanoHTTPSend(xmlNanoHTTPCtxt* ctxt, const char* data, size_t len, bool more);

// Receives at most one chunk behind the fill position: the number of bytes, 0
// at the end (orderly close, time-out, reset), -1 on failure. Anything but an
// orderly close marks the reply as cut.
int xmlNanoHTTPRecv(xmlNanoHTTPCtxt* ctxt) {
    if (ctxt->state != kStateRead || ctxt->eof || ctxt->failed) return 0;
    if (!PrepareBuffer(ctxt)) {
        std::free(ctxt->inBuf);
        ctxt->inBuf = nullptr;
        ctxt->inSize = ctxt->inFill = ctxt->inRead = ctxt->content = 0;
        ctxt->failed = true;
        ctxt->last = -1;
        return -1;
    }
    for (;;) {
        ssize_t n = recv(ctxt->fd, ctxt->inBuf + ctxt->inFill, kRecvChunk, 0);
        if (n > 0) {
            if (ctxt->received + size_t(n) > maxReplySize.load()) {
                IoErr(0, "reply too large");
                ctxt->failed = true;
                ctxt->last = -1;
                return -1;
            }
            ctxt->inFill += size_t(n);
            ctxt->received += size_t(n);
            ctxt->budget.moved += size_t(n);
            ctxt->last = int(n);
            // A peer that never lets the receive wait still meets the
            // deadline and a cancel: what came is kept, nothing more is read.
            const Budget::End end = ctxt->budget.Check(SteadyClock::now());
            if (end != Budget::kReady) {
                IoErr(0, EndText(end, "", ""));
                ctxt->failed = true;
            }
            return int(n);
        }
        if (n == 0) {
            ctxt->eof = true;
            ctxt->last = 0;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) {
            short ready = 0;
            const Budget::End end = WaitFor(ctxt->budget, ctxt->fd, POLLIN, ready);
            if (end == Budget::kReady) continue;
            IoErr(0, EndText(end, "recv timed out", "poll failed"));
            ctxt->failed = true;
            ctxt->last = 0;
            return 0;
        }
        if (errno == ECONNRESET || errno == ESHUTDOWN) {
            IoErr(0, "connection reset by peer");
            ctxt->failed = true;
            ctxt->last = 0;
            return 0;
        }
        IoErr(0, "recv failed\n");
        ctxt->failed = true;
        ctxt->last = -1;
        return -1;
    }
}

// Connects to the first IPv4 address of host that accepts; the socket (still
// non-blocking) or -1. The exchange's deadline and a cancel end the attempts.
int xmlNanoHTTPConnectHost(const char* host, int port, Budget& budget) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // A bracketed URL host is an IPv6 literal: looked up without its brackets.
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo* list = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // A name that exists but has no IPv4 address fails quietly.
        if (rc != EAI_ADDRFAMILY && rc != EAI_NODATA) IoErr(0, "Failed to resolve host");
        return -1;
    }
    int result = -1;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) break;
        if (ai->ai_addrlen != sizeof(sockaddr_in)) {
            IoErr(0, "address size mismatch\n");
            break;
        }
        sockaddr_in addr;
        std::memcpy(&addr, ai->ai_addr, sizeof addr);
        addr.sin_port = htons(uint16_t(port));

        // Non-blocking from the start: the connect and every wait after it
        // are bounded by the time-out.
        dorvel::common::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
        if (!fd) {
            IoErr(0, "socket failed\n");
            continue;
        }
        const int connected = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (connected != 0 && errno != EINPROGRESS && errno != EWOULDBLOCK && errno != EINTR) {
            IoErr(0, "error connecting to HTTP server");
            continue;
        }
        if (connected == 0) {
            result = fd.release();
            break;
        }
        short w = 0;
        const Budget::End end = WaitFor(budget, fd.get(), POLLOUT, w);
        if (end != Budget::kReady) {
            IoErr(0, EndText(end, "Connect attempt timed out", "Connect failed"));
            if (end == Budget::kDeadline || end == Budget::kCancelled) break;
            continue;
        }
        if (!(w & (POLLOUT | POLLERR | POLLHUP))) {
            IoErr(0, "select failed\n");
            continue;
        }
        // Writable without error or hang-up: connected. Otherwise the socket
        // tells why not.
        int err = 0;
        socklen_t len = sizeof err;
        if ((w & (POLLERR | POLLHUP)) && getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
            IoErr(0, "getsockopt failed\n");
            continue;
        }
        if (err != 0) {
            IoErr(0, "Error connecting to remote host");
            fd.reset();
            errno = err;
            continue;
        }
        result = fd.release();
        break;
    }
    freeaddrinfo(list);
    return result;
}

// Sends all of data (only while writing); gives up on a failure or when a whole
// time-out passes without progress. The number of bytes that went out.
size_t xmlNanoHTTPSend(xmlNanoHTTPCtxt* ctxt, const char* data, size_t len, bool more) {
    if (ctxt->state != kStateWrite || !data || len == 0) return 0;
    size_t total = 0;
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (total < len) {
        ssize_t n = send(ctxt->fd, data + total, len - total, flags);
        if (n > 0) {
            total += size_t(n);
            ctxt->budget.moved += size_t(n);
            const Budget::End end = total < len ? ctxt->budget.Check(SteadyClock::now()) : Budget::kReady;
            if (end != Budget::kReady) {
                IoErr(0, EndText(end, "", ""));
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            IoErr(0, "send failed\n");
            break;
        }
        short ready = 0;
        const Budget::End end = WaitFor(ctxt->budget, ctxt->fd, POLLOUT, ready);
        if (end != Budget::kReady) {
            IoErr(0, EndText(end, "send timed out", "poll failed"));
            break;
        }
    }
    return total;
}

namespace {

// One line of the reply head, carriage returns dropped, cut at kMaxLine
// characters. False when the connection gave nothing more before a line feed;
// line then holds what came.
bool ReadLine(xmlNanoHTTPCtxt* ctxt, std::string& line) {
    line.clear();
    for (;;) {
        // Uses up buffered bytes before receiving more. inRead stops right behind the line feed,
        // so after the empty line it stands on the first byte of the body.
        while (ctxt->inRead < ctxt->inFill) {
            char c = ctxt->inBuf[ctxt->inRead++];
            if (c == '\n') return true;
            if (c == '\r') continue;
            line.push_back(c);
            if (line.size() >= kMaxLine) return true;
        }
        if (xmlNanoHTTPRecv(ctxt) <= 0) return false;
    }
}

// "text/html; charset=utf-8" gives the MIME type "text/html" and the encoding "utf-8". valueAt is
// the position right behind the colon.
void SetContentType(xmlNanoHTTPCtxt* ctxt, const std::string& line, size_t valueAt) {
    size_t p = valueAt;
    while (p < line.size() && IsBlank(line[p])) ++p;
    std::string value = line.substr(p);
    ctxt->contentType = value;
    ctxt->mimeType = value.substr(0, value.find_first_of(" \t;,"));
    // Cleared first, so a repeated header without charset does not keep the encoding of the
    // earlier one.
    ctxt->encoding.reset();
    size_t cs = value.find("charset=");
    if (cs != std::string::npos) {
        std::string rest = value.substr(cs + 8);
        ctxt->encoding = rest.substr(0, rest.find_first_of(" \t;,"));
    }
}

// Gives an empty string when nothing but blanks follows the header name.
std::string ValueAfter(const std::string& line, size_t at) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    return line.substr(at);
}

// Nothing is stored until the whole line has been checked, so a malformed one leaves status and
// version as they were. "HTTP/1.1 200 OK" gives 11 and 200.
void ScanStatusLine(xmlNanoHTTPCtxt* ctxt, const std::string& line) {
    size_t p = 5;  // behind "HTTP/"
    int major = 0;
    while (p < line.size() && IsDigit(line[p])) {
        // Further digits are skipped once the number has six, which keeps an absurdly long one
        // from overflowing the int.
        if (major < 100000) major = major * 10 + (line[p] - '0');
        ++p;
    }
    int version;
    if (p < line.size() && line[p] == '.') {
        ++p;
        if (p < line.size() && IsDigit(line[p])) {
            // Only the first digit of the minor number counts: "1.12" gives 11.
            version = major * 10 + (line[p] - '0');
            while (p < line.size() && IsDigit(line[p])) ++p;
        } else {
            version = major;
        }
    } else {
        // A version without a point: "HTTP/2" gives 20.
        version = major * 10;
    }
    if (p >= line.size() || !IsBlank(line[p])) return;
    while (p < line.size() && IsBlank(line[p])) ++p;
    int status = 0;
    size_t digits = p;
    while (p < line.size() && IsDigit(line[p])) {
        if (status < 100000) status = status * 10 + (line[p] - '0');
        ++p;
    }
    if (p == digits) return;
    // The code must be followed by a blank or the end of the line, so "200x" is not accepted as
    // 200.
    if (p < line.size() && !IsBlank(line[p])) return;
    ctxt->returnValue = status;
    ctxt->version = version;
}

// Stores what one head line says; lines it does not know are ignored. When a header comes twice,
// the later one usually wins.
void ScanAnswer(xmlNanoHTTPCtxt* ctxt, const std::string& line) {
    if (line.compare(0, 5, "HTTP/") == 0) {
        ScanStatusLine(ctxt, line);
    } else if (StartsWithNoCase(line, "Content-Type:")) {
        SetContentType(ctxt, line, 13);
    } else if (StartsWithNoCase(line, "ContentType:")) {
        // This spelling counts only as long as no Content-Type has been seen.
        if (!ctxt->contentType) SetContentType(ctxt, line, 12);
    } else if (StartsWithNoCase(line, "Location:")) {
        std::string value = ValueAfter(line, 9);
        if (!value.empty() && value[0] == '/') {
            // A relative target stays with the server that sent it, port included.
            std::string target = "http://";
            target += ctxt->hostname.value_or("");
            if (ctxt->port != 80) {
                target += ':';
                target += std::to_string(ctxt->port);
            }
            target += value;
            ctxt->location = std::move(target);
        } else {
            ctxt->location = value;
        }
    } else if (StartsWithNoCase(line, "WWW-Authenticate:")) {
        // Shares its field with Proxy-Authenticate; whichever comes later stays.
        ctxt->authHeader = ValueAfter(line, 17);
    } else if (StartsWithNoCase(line, "Proxy-Authenticate:")) {
        ctxt->authHeader = ValueAfter(line, 19);
    } else if (StartsWithNoCase(line, "Content-Length:")) {
        std::string value = ValueAfter(line, 15);
        // A value that does not begin with a digit leaves the length at -1, as if the header were
        // missing.
        if (!value.empty() && IsDigit(value[0])) {
            long long n = 0;
            for (size_t i = 0; i < value.size() && IsDigit(value[i]); ++i) {
                n = n * 10 + (value[i] - '0');
                // Stopping here also keeps the next multiplication by 10 from overflowing.
                if (n > (1LL << 50)) break;  // far beyond any reply we accept
            }
            ctxt->contentLength = n;
        }
    }
}

// Body bytes buffered and not yet handed out, never beyond the Content-Length.
size_t BodyAvailable(const xmlNanoHTTPCtxt* ctxt) {
    size_t avail = ctxt->inFill - ctxt->inRead;
    if (ctxt->contentLength >= 0) {
        // With a Content-Length of 10, 8 bytes delivered and 5 buffered, 2 are left, so 2 are
        // available and the other 3 are not handed out.
        unsigned long long left = ctxt->delivered >= (unsigned long long)ctxt->contentLength
                                      ? 0
                                      : (unsigned long long)ctxt->contentLength - ctxt->delivered;
        if (avail > left) avail = size_t(left);
    }
    return avail;
}

// Counts buffered bytes as well as delivered ones. Without a Content-Length it is always false,
// and the end of the stream decides.
bool BodyComplete(const xmlNanoHTTPCtxt* ctxt) {
    return ctxt->contentLength >= 0 &&
           ctxt->delivered + (ctxt->inFill - ctxt->inRead) >= (unsigned long long)ctxt->contentLength;
}

// Receives what is left of a reply that will not be handed out.
void DrainReply(xmlNanoHTTPCtxt* ctxt) {
    while (!BodyComplete(ctxt)) {
        // Discarded bytes are counted as delivered so that BodyComplete can become true. Moving
        // inRead to the end lets PrepareBuffer reuse the space, so a long body does not make the
        // buffer grow.
        ctxt->delivered += ctxt->inFill - ctxt->inRead;  // nothing is kept
        ctxt->inRead = ctxt->inFill;
        if (xmlNanoHTTPRecv(ctxt) <= 0) break;
    }
}

struct Exchange {
    std::optional<std::string> proxy;
    int proxyPort = 0;
    unsigned timeout = 0;
    xmlNanoHTTPRedirectCheck redirectCheck = nullptr;
    void* redirectContext = nullptr;
    xmlNanoHTTPCancelCheck cancelCheck = nullptr;
    void* cancelContext = nullptr;
    bool keepReplyWait = false;
};

Exchange ExchangeFor(const xmlNanoHTTPSettings* settings) {
    Exchange ex;
    if (settings) {
        if (settings->proxy && *settings->proxy) ex.proxy = settings->proxy;
        ex.proxyPort = settings->proxyPort;
        ex.timeout = settings->timeout;
        const unsigned most = maxWait.load();
        if (most != 0 && (ex.timeout == 0 || ex.timeout > most)) ex.timeout = most;
        ex.redirectCheck = settings->redirectCheck;
        ex.redirectContext = settings->redirectContext;
        ex.cancelCheck = settings->cancelCheck;
        ex.cancelContext = settings->cancelContext;
        ex.keepReplyWait = settings->keepReplyWait != 0;
    } else {
        std::lock_guard<std::mutex> guard(defaultsLock);
        if (!proxy.empty()) ex.proxy = proxy;
        ex.proxyPort = proxyPort;
        ex.timeout = timeout.load();
    }
    return ex;
}

// Needs a context with a host name. method, contentType and headers go in unchecked, so the caller
// must have ruled out stray line breaks before.
void BuildRequestHead(xmlNanoHTTPCtxt* ctxt, const Exchange& ex, const char* method,
                      const char* input, const char* contentType, const char* headers, int ilen) {
    const std::string& host = *ctxt->hostname;
    std::string& out = ctxt->out;
    out.clear();
    out.reserve(256 + (headers ? std::strlen(headers) : 0));
    out += method;
    if (ex.proxy) {
        out += " http://";
        out += host;
        if (ctxt->port != 80) {
            out += ':';
            out += std::to_string(ctxt->port);
        }
        out += ctxt->path;
    } else {
        out += " ";
        out += ctxt->path;
    }
    if (ctxt->query) {
        out += '?';
        out += *ctxt->query;
    }
    out += " HTTP/1.0\r\nHost: ";
    out += host;
    // The port is named only when it is not 80, in the request line as well as in Host.
    if (ctxt->port != 80) {
        out += ':';
        out += std::to_string(ctxt->port);
    }
    out += "\r\n";
    if (contentType) {
        out += "Content-Type: ";
        out += contentType;
        out += "\r\n";
    }
    if (headers) out += headers;
    // A body of length 0 still gets a Content-Length, while a null input gets none. In both cases
    // an empty line closes the head.
    if (input)
        out += "Content-Length: " + std::to_string(ilen) + "\r\n\r\n";
    else
        out += "\r\n";
    ctxt->outPos = 0;
}

// Whether the exchange may follow a redirect to target. Only a GET is ever
// redirected: a POST would hand its body (a session, an invoice) to whatever
// host the reply names. A GET goes only where the exchange's check lets it.
// A refusal writes the error line naming the target.
bool MayFollowRedirect(const Exchange& ex, const char* method, const std::string& target) {
    std::string why;
    if (std::strcmp(method, "GET") != 0)
        why = std::string("redirect of a ") + method + " refused: ";
    else if (ex.redirectCheck && !ex.redirectCheck(ex.redirectContext, target.c_str()))
        why = "redirect to a host that is not secure refused: ";
    else
        return true;
    // User name and password in the target are removed, so that they do not end up in the log.
    IoErr(0, (why + dorvel::common::StripUrlUserInfo(target)).c_str());
    return false;
}

// The caller must hold defaultsLock, which is not recursive. The old proxy is cleared first, so a
// null or unusable URL leaves none set.
void ScanProxyLocked(const char* url) {
    proxy.clear();
    proxyPort = 0;
    if (!url) return;
    std::string host;
    int port = 0;
    if (!xmlNanoHTTPParseProxy(url, host, port)) return;
    proxy = host;
    proxyPort = port;
}

void ReadEnvironment() {
    std::lock_guard<std::mutex> guard(defaultsLock);
    // Checked again under the lock: after a clean-up two threads can both find the flag cleared,
    // and the second has nothing left to do.
    if (initialized.load()) return;
    // A proxy set by xmlNanoHTTPScanProxy before the first use keeps its port.
    if (proxy.empty()) proxyPort = 80;
    const char* noProxy = std::getenv("no_proxy");
    // Only an exact "*" turns the environment's proxy off; a list of hosts in no_proxy has no
    // effect.
    if (!(noProxy && std::strcmp(noProxy, "*") == 0)) {
        const char* env = std::getenv("http_proxy");
        // The lower-case name wins when both are set, even if its value is empty.
        if (!env) env = std::getenv("HTTP_PROXY");
        if (env) ScanProxyLocked(env);
    }
    // Set last, so a thread that sees the flag without the lock finds the defaults complete.
    initialized.store(true);
}

}  // namespace

void xmlNanoHTTPSetTimeout(unsigned int seconds) {
    KV_DEBUG << "[xmlNanoHTTPSetTimeout][timeout=" << seconds << "]";
    // Affects exchanges started afterwards without settings; a running one keeps the value it
    // copied.
    timeout.store(seconds);
}

unsigned int xmlNanoHTTPGetTimeout() {
    unsigned int seconds = timeout.load();
    KV_DEBUG << "[xmlNanoHTTPGetTimeout][timeout=" << seconds << "]";
    return seconds;
}

bool xmlNanoHTTPParseProxy(const char* url, std::string& host, int& port) {
    host.clear();
    port = 0;
    const dorvel::common::XmlUriHandle uri(url ? xmlParseURIRaw(url, 1) : nullptr);
    bool ok = uri && uri->scheme && std::strcmp(uri->scheme, "http") == 0 && uri->server &&
              *uri->server && uri->port <= 65535;
    if (ok) {
        host = uri->server;
        if (uri->port > 0) port = uri->port;
    }
    if (!ok) IoErr(kUrlSyntax, "Syntax Error\n");
    return ok;
}

}  // namespace cheating

using cheating::xmlNanoHTTPCtxt;

extern "C" {

void xmlNanoHTTPInit(void) {
    // Threads that arrive during the first call wait here until the environment has been read.
    std::call_once(cheating::environmentOnce, cheating::ReadEnvironment);
    // After a clean-up the environment is read again.
    if (!cheating::initialized.load()) cheating::ReadEnvironment();
}

void xmlNanoHTTPCleanup(void) {
    std::lock_guard<std::mutex> guard(cheating::defaultsLock);
    cheating::proxy.clear();
    // The once flag above cannot be reset, so this flag is what makes the next xmlNanoHTTPInit
    // read the environment again. The time-out keeps its value.
    cheating::initialized.store(false);
}

void xmlNanoHTTPScanProxy(const char* URL) {
    std::lock_guard<std::mutex> guard(cheating::defaultsLock);
    cheating::ScanProxyLocked(URL);
}

void* xmlNanoHTTPMethodRedir(const char* URL, const char* method, const char* input,
                             char** contentType, char** redir, const char* headers, int ilen,
                             const xmlNanoHTTPSettings* settings) {
    using namespace cheating;
    if (!URL) return nullptr;
    if (!method) method = "GET";
    xmlNanoHTTPInit();

    xmlNanoHTTPCtxt* ctxt = nullptr;
    try {
        const Exchange ex = ExchangeFor(settings);
        const char* requestType = (contentType && *contentType) ? *contentType : nullptr;
        if (!input) ilen = 0;
        if (ilen < 0) return nullptr;
        // Nothing taken from a document may add lines to the request.
        if (HasLineBreak(method) || HasLineBreak(requestType) || !HeaderBlockIsSound(headers)) {
            IoErr(0, "CR or LF in request header");
            return nullptr;
        }

        // One budget for the whole exchange, its redirects included.
        Budget budget;
        budget.timeout = ex.timeout;
        budget.cancelCheck = ex.cancelCheck;
        budget.cancelContext = ex.cancelContext;
        budget.keepReplyWait = ex.keepReplyWait;

        std::optional<std::string> redirURL;
        int nbRedirects = 0;
        for (;;) {
            const char* target = redirURL ? redirURL->c_str() : URL;
            if (HasLineBreak(target)) {
                IoErr(kUrlSyntax, "CR or LF in request target");
                return nullptr;
            }
            ctxt = xmlNanoHTTPNewCtxt(target);
            if (!ctxt) return nullptr;
            if (redirURL) ctxt->location = *redirURL;
            ctxt->budget = budget;
            ctxt->budget.requestWritten = false;

            if (!ctxt->protocol || *ctxt->protocol != "http") {
                IoErr(kUrlSyntax, "Not a valid HTTP URI");
                xmlNanoHTTPFreeCtxt(ctxt);
                return nullptr;
            }
            if (!ctxt->hostname || ctxt->hostname->empty()) {
                IoErr(kUnknownHost, "Failed to identify host in URI");
                xmlNanoHTTPFreeCtxt(ctxt);
                return nullptr;
            }
            int fd = ex.proxy ? xmlNanoHTTPConnectHost(ex.proxy->c_str(), ex.proxyPort, ctxt->budget)
                              : xmlNanoHTTPConnectHost(ctxt->hostname->c_str(), ctxt->port, ctxt->budget);
            if (fd < 0) {
                xmlNanoHTTPFreeCtxt(ctxt);
                return nullptr;
            }
            ctxt->fd = fd;

            BuildRequestHead(ctxt, ex, method, input, requestType, headers, ilen);
            ctxt->state = kStateWrite;
            const bool body = input && ilen > 0;
            ctxt->outPos = xmlNanoHTTPSend(ctxt, ctxt->out.data(), ctxt->out.size(), body);
            bool written = ctxt->outPos == ctxt->out.size();
            if (body && written) written = xmlNanoHTTPSend(ctxt, input, size_t(ilen), false) == size_t(ilen);
            if (written) ctxt->budget.RequestWritten();
            ctxt->state = kStateRead;

            std::string line;
            for (;;) {
                bool whole = ReadLine(ctxt, line);
                if (whole && line.empty()) {
                    ctxt->headComplete = true;
                    break;
                }
                if (!line.empty()) ScanAnswer(ctxt, line);
                if (!whole) break;
            }
            ctxt->content = ctxt->inRead;
            if (!ctxt->headComplete && !ctxt->failed) {
                // The peer closed inside the head: the reply is cut.
                IoErr(0, "reply ended inside its head");
                ctxt->failed = true;
            }

            if (ctxt->headComplete && ctxt->location && ctxt->returnValue >= 300 &&
                ctxt->returnValue < 400) {
                std::string next = *ctxt->location;
                if (nbRedirects >= kMaxRedirects) {
                    xmlNanoHTTPFreeCtxt(ctxt);
                    ctxt = nullptr;
                    IoErr(0, "too many redirects");
                    return nullptr;
                }
                if (!MayFollowRedirect(ex, method, next)) {
                    xmlNanoHTTPFreeCtxt(ctxt);
                    ctxt = nullptr;
                    return nullptr;
                }
                DrainReply(ctxt);
                budget = ctxt->budget;
                xmlNanoHTTPFreeCtxt(ctxt);
                ctxt = nullptr;
                ++nbRedirects;
                redirURL = std::move(next);
                continue;
            }
            break;
        }

        if (contentType) {
            // The reply's copy replaces the caller's pointer; the caller's own
            // text stays the caller's.
            char* copy = CopyText(ctxt->contentType);
            if (ctxt->contentType && !copy) throw std::bad_alloc();
            *contentType = copy;
        }
        if (redir) {
            char* copy = CopyText(redirURL);
            if (redirURL && !copy) {
                if (contentType) {
                    std::free(*contentType);
                    *contentType = nullptr;
                }
                throw std::bad_alloc();
            }
            *redir = copy;
        }
        return ctxt;
    } catch (const std::bad_alloc&) {
        xmlNanoHTTPFreeCtxt(ctxt);
        return nullptr;
    }
}

void* xmlNanoHTTPMethod(const char* URL, const char* method, const char* input, char** contentType,
                        const char* headers, int ilen) {
    // No settings, so the process-wide defaults apply; the address of a redirect is not passed
    // out.
    return xmlNanoHTTPMethodRedir(URL, method, input, contentType, nullptr, headers, ilen, nullptr);
}

void* xmlNanoHTTPOpen(const char* URL, char** contentType) {
    // Cleared first: xmlNanoHTTPMethodRedir would otherwise send the text found there as the
    // request's Content-Type. It also stays null when the call fails.
    if (contentType) *contentType = nullptr;
    return xmlNanoHTTPMethodRedir(URL, nullptr, nullptr, contentType, nullptr, nullptr, 0, nullptr);
}

void* xmlNanoHTTPOpenRedir(const char* URL, char** contentType, char** redir) {
    if (contentType) *contentType = nullptr;
    // Stays null when no redirect was followed, which is how the caller can tell.
    if (redir) *redir = nullptr;
    return xmlNanoHTTPMethodRedir(URL, nullptr, nullptr, contentType, redir, nullptr, 0, nullptr);
}

// Blocks until len bytes are there or the body ends, so a shorter count means that the end or a
// failure is near. Returns 0 at a proper end and -1 for a cut reply.
int xmlNanoHTTPRead(void* ctx, void* dest, int len) {
    auto* ctxt = static_cast<xmlNanoHTTPCtxt*>(ctx);
    if (!ctxt || !dest) return -1;
    if (len < 1) return 0;
    const size_t want = size_t(len);
    // The second test avoids a receive behind the last byte of the body, which could wait for the
    // whole time-out on a connection the server keeps open.
    while (cheating::BodyAvailable(ctxt) < want && !cheating::BodyComplete(ctxt)) {
        if (cheating::xmlNanoHTTPRecv(ctxt) <= 0) break;
    }
    size_t n = cheating::BodyAvailable(ctxt);
    if (n == 0) {
        // Reached once the buffer is empty: bytes that came before a failure are handed out first,
        // and the next call reports -1.
        if (ctxt->failed) return -1;
        // The peer closed in order but sent fewer bytes than announced. Without a Content-Length
        // this cannot be noticed, and the close counts as the end.
        if (ctxt->eof && !cheating::BodyComplete(ctxt) && ctxt->contentLength >= 0) {
            cheating::IoErr(0, "reply shorter than its Content-Length");
            ctxt->failed = true;
            return -1;
        }
        return 0;
    }
    if (n > want) n = want;
    std::memcpy(dest, ctxt->inBuf + ctxt->inRead, n);
    ctxt->inRead += n;
    ctxt->delivered += n;
    return int(n);
}

// 0 when no valid status line came, -1 for no context.
int xmlNanoHTTPReturnCode(void* ctx) {
    auto* ctxt = static_cast<xmlNanoHTTPCtxt*>(ctx);
    return ctxt ? ctxt->returnValue : -1;
}

int xmlNanoHTTPContentLength(void* ctx) {
    auto* ctxt = static_cast<xmlNanoHTTPCtxt*>(ctx);
    if (!ctxt) return -1;
    // -1 when the reply named no length. Larger values are cut to INT_MAX for the int result,
    // while reading goes on with the full number.
    return ctxt->contentLength > INT_MAX ? INT_MAX : int(ctxt->contentLength);
}

const char* xmlNanoHTTPAuthHeader(void* ctx) {
    auto* ctxt = static_cast<xmlNanoHTTPCtxt*>(ctx);
    // The text belongs to the context and is gone after xmlNanoHTTPClose; the same holds for the
    // three functions below.
    return ctxt && ctxt->authHeader ? ctxt->authHeader->c_str() : nullptr;
}

const char* xmlNanoHTTPRedir(void* ctx) {
    auto* ctxt = static_cast<xmlNanoHTTPCtxt*>(ctx);
    return ctxt && ctxt->location ? ctxt->location->c_str() : nullptr;
}

const char* xmlNanoHTTPEncoding(void* ctx) {
    auto* ctxt = static_cast<xmlNanoHTTPCtxt*>(ctx);
    return ctxt && ctxt->encoding ? ctxt->encoding->c_str() : nullptr;
}

const char* xmlNanoHTTPMimeType(void* ctx) {
    auto* ctxt = static_cast<xmlNanoHTTPCtxt*>(ctx);
    return ctxt && ctxt->mimeType ? ctxt->mimeType->c_str() : nullptr;
}

namespace {

// write may take fewer bytes than offered, to a pipe for example, so it is repeated with the rest.
// A result of 0 counts as a failure, which keeps the loop from spinning.
bool WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

// Writes the rest of the body to fd, then closes the context (and fd unless it
// is standard output). 0, or -1 when the body was cut or could not be written.
int SaveBody(void* ctxt, int fd) {
    char buf[4096];
    int rc = 0;
    for (;;) {
        int n = xmlNanoHTTPRead(ctxt, buf, int(sizeof buf));
        if (n == 0) break;
        if (n < 0 || !WriteAll(fd, buf, size_t(n))) {
            rc = -1;
            break;
        }
    }
    if (fd != STDOUT_FILENO) {
        // Some file systems report a failed write only on closing, so its result counts too.
        if (close(fd) != 0) rc = -1;
    }
    // The context is gone after this on success and failure alike, so callers of SaveBody must not
    // use it again.
    xmlNanoHTTPClose(ctxt);
    return rc;
}

int OpenTarget(const char* filename, mode_t mode) {
    // "-" is standard output.
    if (std::strcmp(filename, "-") == 0) return STDOUT_FILENO;
    // An existing file is emptied at once. The mode applies to a new file, reduced by the
    // process's umask.
    return open(filename, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
}

}  // namespace

// Saves whatever body the reply has and does not look at the status, so the page of a 404 is saved
// with result 0.
int xmlNanoHTTPFetch(const char* URL, const char* filename, char** contentType) {
    if (!filename) return -1;
    void* ctxt = xmlNanoHTTPOpen(URL, contentType);
    if (!ctxt) return -1;
    // Opened only after the request gave a context, so a failed connection leaves an existing file
    // untouched.
    int fd = OpenTarget(filename, 0644);
    if (fd < 0) {
        xmlNanoHTTPClose(ctxt);
        // The caller gets a failure, so the type text it would have had to free is taken back.
        if (contentType && *contentType) {
            std::free(*contentType);
            *contentType = nullptr;
        }
        return -1;
    }
    return SaveBody(ctxt, fd);
}

// Ends the context whether saving works or not, so it must not be closed again. The exception is a
// null filename: that returns before anything is touched, and the context stays open.
int xmlNanoHTTPSave(void* ctxt, const char* filename) {
    if (!ctxt || !filename) return -1;
    int fd = OpenTarget(filename, 0666);
    if (fd < 0) {
        xmlNanoHTTPClose(ctxt);
        return -1;
    }
    return SaveBody(ctxt, fd);
}

void xmlNanoHTTPClose(void* ctx) { cheating::xmlNanoHTTPFreeCtxt(static_cast<xmlNanoHTTPCtxt*>(ctx)); }

}  // extern "C"

// ---------------------------------------------------------------------------
// TEST SEAM (NanoHttpTestSeam.h): the layer's entry points for the tests.

namespace dorvel {
namespace kolvan {
namespace testseam {

namespace {

int ReplyVersion(void* ctx) {
    auto* ctxt = static_cast<cheating::xmlNanoHTTPCtxt*>(ctx);
    return ctxt ? ctxt->version : -1;
}

size_t MaxReplySize() { return cheating::maxReplySize.load(); }

// xmlNanoHTTPRecv loads the limit for every chunk, so a change also affects an exchange that is
// already running.
void SetMaxReplySize(size_t bytes) { cheating::maxReplySize.store(bytes); }

unsigned MaxWait() { return cheating::maxWait.load(); }

void SetMaxWait(unsigned seconds) { cheating::maxWait.store(seconds); }

int CancelledReplyWaitMs() { return cheating::cancelledReplyWaitMs.load(); }

void SetCancelledReplyWaitMs(int ms) { cheating::cancelledReplyWaitMs.store(ms); }

void DefaultProxy(std::string& host, int& port) {
    // Copies both under the lock, so host and port belong together.
    std::lock_guard<std::mutex> guard(cheating::defaultsLock);
    host = cheating::proxy;
    port = cheating::proxyPort;
}

}  // namespace

const NanoHttpEntryPoints& NanoHttpForTests() {
    static const NanoHttpEntryPoints entryPoints{
        &xmlNanoHTTPInit,        &xmlNanoHTTPCleanup,       &xmlNanoHTTPScanProxy,
        &xmlNanoHTTPMethodRedir, &xmlNanoHTTPOpen,          &xmlNanoHTTPRead,
        &xmlNanoHTTPReturnCode,  &xmlNanoHTTPContentLength, &xmlNanoHTTPAuthHeader,
        &xmlNanoHTTPRedir,       &xmlNanoHTTPEncoding,      &xmlNanoHTTPMimeType,
        &xmlNanoHTTPFetch,       &xmlNanoHTTPSave,          &xmlNanoHTTPClose,
        &ReplyVersion,           &MaxReplySize,             &SetMaxReplySize,
        &DefaultProxy,           &MaxWait,                  &SetMaxWait,
        &CancelledReplyWaitMs,   &SetCancelledReplyWaitMs,
    };
    return entryPoints;
}

}  // namespace testseam
}  // namespace kolvan
}  // namespace dorvel
