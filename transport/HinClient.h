// The local security client through which all Trust Center traffic goes, and
// its implementation for the HIN client: its local HTTP interface, its tool
// "hinclientinfo", its proxy and its whitelist of secure hosts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Path.h"

namespace dorvel {
namespace kolvan {

// What a look for the security client found: its interface answers; no client
// to be found (no tool, or a tool that names no port); a client whose interface
// does not answer on the port it names.
enum class ClientPresence { kRunning = 0, kNotFound = 1, kNotAnswering = 2 };

class SecurityClient {
public:
    // Makes sure the client's local interface answers, locating or starting the
    // client; true when it answers.
    virtual bool Load() = 0;
    virtual void Unload() = 0;
    // Display text of the client's version; empty when the interface does not answer.
    virtual std::string GetVersion() const = 0;
    // The user's logins in the client's order; empty when the interface does not answer.
    virtual std::vector<std::string> GetLogins() const = 0;
    virtual uint16_t GetProxyPort() const = 0;
    virtual std::string GetProxyHost() const = 0;
    // Makes the login the client's authenticated identity, waiting for the user;
    // false when that fails, takes too long or is aborted.
    virtual bool Start(const std::string& login) = 0;
    // Ends a waiting Start from another thread.
    virtual void AbortStart() = 0;
    // Whether the client secures the host (and port) that the URL goes to; only
    // an http or https URL can be. An HttpClient made with this client also asks
    // it before each redirect hop of a GET, on the thread of that exchange.
    virtual bool IsUrlSecure(std::string url) const = 0;
    // Whether the local interface answers on the port; makes that port current when it does.
    virtual bool IsRunning(unsigned int port) = 0;
    // Whether the client is connected to its network.
    virtual bool HasConnection() const = 0;
    // Looks for the client without starting it or waiting for it. A client
    // that cannot tell counts as running.
    virtual ClientPresence Locate() { return ClientPresence::kRunning; }
    // What the last Load or Locate found (running before either).
    virtual ClientPresence LastPresence() const { return ClientPresence::kRunning; }
    virtual ~SecurityClient() = default;
};

// The loopback host of the local interface and of the proxy.
extern const char* const kHinLoopbackHost;
// Paths below the interface's base URL.
extern const std::string STATUS;       // "/status"
extern const std::string IDENTITIES;   // "/identities"
extern const std::string ACTIVE_ID;    // "/active_identity"

// The base URL of the local interface: "http://<loopback>:<port>/clientapi" of
// the last port that answered (5017 at first). Process-wide, read under a lock.
std::string CurrentHinBase();
// The base URL for a port.
std::string HinBaseFor(unsigned int port);

// Runs the command followed by "&" through the shell; false when the shell could
// not run it (result -1 or below, or 127).
bool startDetached(const char* command);
// Whether the reply's first "name" element holds exactly the login and the first
// "authenticated" element behind it holds exactly "true".
bool authenticated(const std::string& reply, const char* login);

class HinClient : public SecurityClient {
public:
    // How long the client waits: for the HIN client to answer after each of its
    // two starts (polls times interval), and for a login to be authenticated.
    // Load polls no longer than its polls' intervals and a quarter more in
    // all: an interface whose every exchange takes long to fail (one that
    // accepts and never answers waits out each exchange's time-out) ends the
    // polls once that time is over.
    struct Waits {
        int start_polls = 30;
        std::chrono::milliseconds start_interval{2000};
        int auth_polls = 120;
        std::chrono::milliseconds auth_interval{1000};
    };

    // Locates or starts the HIN client (Load), which can take about two minutes.
    HinClient();
    explicit HinClient(const Waits& waits);
    ~HinClient() override;
    HinClient(const HinClient&) = delete;
    HinClient& operator=(const HinClient&) = delete;

    bool Load() override;
    void Unload() override;
    std::string GetVersion() const override;
    std::vector<std::string> GetLogins() const override;
    uint16_t GetProxyPort() const override;
    std::string GetProxyHost() const override;
    bool Start(const std::string& login) override;
    void AbortStart() override;
    bool IsUrlSecure(std::string url) const override;
    bool IsRunning(unsigned int port) override;
    bool HasConnection() const override;
    ClientPresence Locate() override;
    ClientPresence LastPresence() const override { return presence_.load(); }

    dorvel::common::Path get_whitelist_path() const { return whitelist_path_; }

private:
    unsigned int InterfacePort() const;
    // Waits for the interface on the port after a start of the tool, until
    // the deadline at the latest.
    bool PollRunning(unsigned int port, std::chrono::steady_clock::time_point deadline);
    // The interface's port as the tool reports it; false (with its ERROR
    // record) when the tool cannot be run or names none.
    bool ToolPort(unsigned long& port);
    // Looks for the interface and, with start, starts the HIN client and waits
    // for it; records and answers what it found.
    ClientPresence Find(bool start);

    dorvel::common::Path whitelist_path_;
    std::atomic<bool> abort_{false};
    std::atomic<ClientPresence> presence_{ClientPresence::kRunning};
    uint32_t port_ = 5017;
    Waits waits_;
};

}  // namespace kolvan
}  // namespace dorvel
