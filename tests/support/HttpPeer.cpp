/*
 * Runs a Python child process that plays a scripted HTTP peer and turns the lines it prints into
 * values for the tests. The child first reports "PORT <n>", then a "REQUEST ..." line for a
 * request it read, and "SYNC" once it has served the sync request; NextRequest and Requests
 * consume this one stream, so a request taken by either is gone for the other. The functions in
 * script build the JSON text that the constructor hands to the child. The remaining helpers make
 * test bytes, digests and loopback ports and do not depend on the peer.
 */
#include "tests/support/HttpPeer.h"

#include "tests/support/Peers.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace kvtest {

namespace {

// Each pair of digits becomes one byte, so "0d0a" gives CR LF. An odd last digit is dropped, and a
// pair that does not start with a number makes stoi throw.
std::string FromHex(const std::string& hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Folds ASCII letters alone, whatever the locale, and leaves bytes above 0x7f as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

}  // namespace

std::string PeerRequest::RequestLine() const { return head.substr(0, head.find("\r\n")); }

// Walks the head from the first CRLF on, which skips the request line; a repeated header gives one
// value for each occurrence.
std::vector<std::string> PeerRequest::Headers(const std::string& name) const {
    std::vector<std::string> values;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        // Two CRLFs in a row mean the empty line that closes the headers.
        if (end == std::string::npos || end == start) break;
        std::string line = head.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos && SameNoCase(line.substr(0, colon), name)) {
            // Leading spaces are dropped but trailing ones stay. A header with nothing after its
            // colon still counts, as an empty value.
            size_t v = line.find_first_not_of(' ', colon + 1);
            values.push_back(v == std::string::npos ? std::string() : line.substr(v));
        }
        pos = end;
    }
    return values;
}

HttpScriptPeer::HttpScriptPeer(const std::string& scriptJson) {
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        Python(), PeersPath("http_script_peer.py"), scriptJson, "--parent-pid", std::to_string(getpid())});
    std::string line;
    // rfind with position 0 is a prefix test. The port line has to be the first one, because
    // nothing can connect before it is known.
    if (!child_->ReadLine(line, int(kPatience.count())) || line.rfind("PORT ", 0) != 0)
        throw std::runtime_error("scripted HTTP peer did not start: " + line);
    port_ = std::stoi(line.substr(5));
}

std::string HttpScriptPeer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool HttpScriptPeer::NextLine(std::string& line, int timeoutMs) { return child_->ReadLine(line, timeoutMs); }

namespace {

// Expects "REQUEST <head hex> <body length> <body hash> <body hex>" and leaves the request
// untouched for a line of another kind or field count.
bool ParseRequestLine(const std::string& line, PeerRequest& request) {
    if (line.rfind("REQUEST ", 0) != 0) return false;
    std::vector<std::string> fields;
    size_t start = 0;
    // The bound includes line.size() so that a trailing space yields an empty last field instead
    // of losing it.
    while (start <= line.size()) {
        size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    if (fields.size() != 5) return false;
    request.head = FromHex(fields[1]);
    request.bodyLength = std::stoul(fields[2]);
    request.bodySha256 = fields[3];
    // "-" marks a body that was not passed on; its length and hash are still filled in.
    request.body = fields[4] == "-" ? std::string() : FromHex(fields[4]);
    return true;
}

}  // namespace

// Lines that are no requests, such as a leftover "SYNC", are skipped.
bool HttpScriptPeer::NextRequest(PeerRequest& request, int timeoutMs) {
    std::string line;
    while (NextLine(line, timeoutMs))
        if (ParseRequestLine(line, request)) return true;
    return false;
}

// The reply to the sync request shows that the peer handled it; the lines are then read up to
// "SYNC", which separates earlier requests from later ones.
std::vector<PeerRequest> HttpScriptPeer::Requests() {
    std::vector<PeerRequest> all;
    RawReply sync = RawGet(port_, "/_sync", int(kPatience.count()));
    if (sync.status != 200) throw std::runtime_error("scripted HTTP peer did not answer its sync request");
    std::string line;
    while (NextLine(line, int(kPatience.count()))) {
        if (line == "SYNC") return all;
        PeerRequest r;
        if (ParseRequestLine(line, r)) all.push_back(r);
    }
    throw std::runtime_error("scripted HTTP peer ended before its sync line");
}

// Starts 7, 38, 69; byte 9 is 286 % 256 = 30. The pattern repeats after 256 bytes.
std::string PatternBytes(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = char((i * 31 + 7) % 256);
    return out;
}

std::string Sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits and the terminating zero that snprintf writes.
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        hex += buf;
    }
    return hex;
}

HeldTcpPort::HeldTcpPort(bool forListener) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    int on = 1;
    // Has to come before bind, since the option is looked at when the address is bound.
    if (forListener) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        close(fd_);
        throw std::runtime_error("bind failed");
    }
    port_ = ntohs(addr.sin_port);
}

HeldTcpPort::~HeldTcpPort() { close(fd_); }

std::string HeldTcpPort::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Each attempt uses a fresh socket and closes it at once, so the listener sees a connection that
// carries no data.
bool WaitForTcpPort(int port, int timeoutMs) {
    return WaitFor(
        [port] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(uint16_t(port));
            bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (fd >= 0) close(fd);
            return ok;
        },
        std::chrono::milliseconds(timeoutMs));
}

std::string JsonEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out;
}

namespace script {

// Like its neighbours, returns one action as a JSON array with the action's name first, ready to
// be placed in a list for Connections.
std::string Send(const std::string& text) { return "[\"send\",\"" + JsonEscape(text) + "\"]"; }
std::string Body(size_t n) { return "[\"body\"," + std::to_string(n) + "]"; }
// to_string writes six decimals, so 0.5 becomes 0.500000 and anything below half a microsecond
// becomes zero.
std::string Sleep(double seconds) { return "[\"sleep\"," + std::to_string(seconds) + "]"; }
std::string Trickle(const std::string& text, int chunk, double seconds) {
    return "[\"trickle\",\"" + JsonEscape(text) + "\"," + std::to_string(chunk) + "," +
           std::to_string(seconds) + "]";
}
std::string Echo(int status) { return "[\"echo\"," + std::to_string(status) + "]"; }
std::string Reset() { return "[\"reset\"]"; }

// The actions are inserted verbatim and must already be JSON. {{Body(3)}, {Reset()}} with repeat
// gives {"repeat":true,"connections":[[["body",3]],[["reset"]]]}.
std::string Connections(const std::vector<std::vector<std::string>>& connections, bool repeat) {
    std::string s = "{\"repeat\":" + std::string(repeat ? "true" : "false") + ",\"connections\":[";
    for (size_t i = 0; i < connections.size(); ++i) {
        if (i) s += ",";
        s += "[";
        for (size_t j = 0; j < connections[i].size(); ++j) s += (j ? "," : "") + connections[i][j];
        s += "]";
    }
    return s + "]}";
}

}  // namespace script

}  // namespace kvtest
