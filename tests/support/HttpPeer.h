// Peers for the HTTP tests: the scripted raw-socket peer
// (tests/peers/http_script_peer.py) and a few socket helpers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

namespace kvtest {

// One request as the scripted peer read it.
struct PeerRequest {
    std::string head;  // request line and headers, each ended by "\r\n", and the empty line
    std::string body;  // empty when the body was longer than 64 KiB
    size_t bodyLength = 0;
    std::string bodySha256;

    std::string RequestLine() const;
    // Values of the headers of that name (letter case aside), in order.
    std::vector<std::string> Headers(const std::string& name) const;
};

// The scripted peer (see the script's own description of the JSON it takes),
// listening on 127.0.0.1 for the life of the object.
class HttpScriptPeer {
public:
    explicit HttpScriptPeer(const std::string& scriptJson);
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string Url(const std::string& path) const;
    // The next request the peer read; false when none comes within timeoutMs.
    bool NextRequest(PeerRequest& request, int timeoutMs = int(kPatience.count()));
    // Every request that reached the peer before this call and was not yet
    // taken: a request of its own to the peer (served after every earlier
    // connection) marks the end, so nothing is missed and nothing waited for.
    std::vector<PeerRequest> Requests();

private:
    // Reads the peer's next line; false at its end.
    bool NextLine(std::string& line, int timeoutMs);
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

// Bytes as the peer's "body" action makes them: byte i is (i * 31 + 7) % 256.
std::string PatternBytes(size_t n);
std::string Sha256Hex(const std::string& data);
// A TCP port on 127.0.0.1 held by a bound socket that does not listen, for the
// life of the object: a connection to it is refused, and the system gives it to
// no other socket. With forListener, a program that takes its port by number
// (from a configuration file) can still bind it with SO_REUSEADDR and listen.
class HeldTcpPort {
public:
    explicit HeldTcpPort(bool forListener = false);
    ~HeldTcpPort();
    HeldTcpPort(const HeldTcpPort&) = delete;
    HeldTcpPort& operator=(const HeldTcpPort&) = delete;
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string Url(const std::string& path = "/") const;

private:
    int fd_ = -1;
    int port_ = 0;
};
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForTcpPort(int port, int timeoutMs = int(kPatience.count()));
// Escapes text for a JSON string literal (without the quotes).
std::string JsonEscape(const std::string& text);

// Pieces of a peer script.
namespace script {
std::string Send(const std::string& text);
std::string Body(size_t n);
std::string Sleep(double seconds);
std::string Trickle(const std::string& text, int chunk, double seconds);
std::string Echo(int status);
std::string Reset();
// The whole script: one action list per connection.
std::string Connections(const std::vector<std::vector<std::string>>& connections, bool repeat = true);
}  // namespace script

}  // namespace kvtest
