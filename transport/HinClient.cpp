/*
 * Talks to a client program on the loopback interface through small HTTP requests and picks values
 * out of its replies by plain text search. Construction runs Load and so Find: ask the known port,
 * ask the tool for the port, then start the tool and poll. The base URL is shared by the whole
 * process, so a port found by one HinClient also serves the others. Start posts a login and polls
 * until it is authenticated; AbortStart ends that wait from another thread. IsUrlSecure needs no
 * interface, just the whitelist file.
 */
#include "transport/HinClient.h"

#include <libxml/uri.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/Handles.h"
#include "foundation/Log.h"
#include "foundation/LogRedact.h"
#include "foundation/StringUtil.h"
#include "transport/HttpClient.h"

namespace dorvel {
namespace kolvan {

const char* const kHinLoopbackHost = "127.0.0.1";
const std::string STATUS = "/status";
const std::string IDENTITIES = "/identities";
const std::string ACTIVE_ID = "/active_identity";

namespace {

// The base URL of the interface and the ports of every HinClient are read and
// replaced under this one lock.
std::mutex& BaseLock() {
    static std::mutex lock;
    return lock;
}

// Hands out the shared string itself, so callers must hold BaseLock while they use the reference.
// It starts with the same port as port_.
std::string& BaseUrl() {
    static std::string base = HinBaseFor(5017);
    return base;
}

const char* const kTool = "hinclientinfo";

bool Succeeded(int status) { return status >= 200 && status <= 299; }

// The text between the first "<name>" at or behind from and the next
// "</name>"; false when either tag is missing. at gets the opening tag's place.
bool ElementText(const std::string& text, const std::string& name, size_t from,
                 std::string& value, size_t* at = nullptr) {
    // Matches the bare tag, so an element with attributes is not found. For "name" the opening tag
    // has 6 characters: at place 0 with the content "abc", begin is 6 and end is 9. On failure
    // value and at stay unchanged.
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const size_t start = text.find(open, from);
    if (start == std::string::npos) return false;
    const size_t begin = start + open.size();
    const size_t end = text.find(close, begin);
    if (end == std::string::npos) return false;
    value = text.substr(begin, end - begin);
    if (at) *at = start;
    return true;
}

bool IsAsciiBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A port written in decimal at the start of the text (blanks before it
// skipped, anything after the digits ignored); false without digits or for a
// number beyond 65535.
bool ParsePort(const std::string& text, unsigned long& port) {
    size_t i = 0;
    while (i < text.size() && IsAsciiBlank(text[i])) ++i;
    unsigned long value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + unsigned(text[i] - '0');
        // Tested after each digit, so value stays small and a long run of digits cannot overflow
        // it. "65536" fails at its last digit; "005017" passes as 5017.
        if (value > 65535) return false;
        ++i;
        ++digits;
    }
    if (digits == 0) return false;
    port = value;
    return true;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string text) {
    for (char& c : text) c = AsciiLower(c);
    return text;
}

// Form encoding of a value (application/x-www-form-urlencoded): letters,
// digits and "*-._" stay, every other byte becomes %XX.
std::string FormEncode(const std::string& value) { return PercentEncode(value, "*-._"); }

// The host and port that a request to the URL goes to, as the HTTP layer reads
// the URL: lower case, ":" and the port when the URL names one. False when the
// URL names no host.
bool RequestHost(const std::string& url, std::string& host) {
    const common::XmlUriHandle uri(xmlParseURIRaw(url.c_str(), 1));
    if (!uri || !uri->scheme || !uri->server || !*uri->server || uri->port > 65535) return false;
    host = AsciiLower(uri->server);
    if (uri->port > 0) host += ":" + std::to_string(uri->port);
    return true;
}

}  // namespace

std::string HinBaseFor(unsigned int port) {
    return std::string("http://") + kHinLoopbackHost + ":" + std::to_string(port) + "/clientapi";
}

std::string CurrentHinBase() {
    // The copy is made under the lock, so callers need not hold it during their HTTP exchange.
    std::lock_guard<std::mutex> guard(BaseLock());
    return BaseUrl();
}

bool startDetached(const char* command) {
    KV_DEBUG << "[HinClient::startDetached][" << command << "]";
    // With "&" the shell returns without waiting for the command. The status is thus the shell's
    // own; whether the tool came up shows in the polls that follow.
    const std::string line = std::string(command) + " &";
    const int rc = std::system(line.c_str());
    if (rc <= -1) return false;
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 127) return false;
    return true;
}

bool authenticated(const std::string& reply, const char* login) {
    std::string name;
    size_t at = 0;
    bool result = false;
    // The second search begins at the name just found, so an "authenticated" element ahead of it
    // does not count. login must not be null.
    if (ElementText(reply, "name", 0, name, &at) && name == login) {
        std::string state;
        result = ElementText(reply, "authenticated", at, state) && state == "true";
    }
    KV_DEBUG << "[HinClient::authenticated][login=" << login
             << ": authenticated=" << (result ? 1 : 0) << "]";
    return result;
}

HinClient::HinClient() : HinClient(Waits()) {}

// Blocks until Load is done. A failed Load does not throw the object away; LastPresence tells the
// outcome.
HinClient::HinClient(const Waits& waits) : waits_(waits) {
    whitelist_path_.Assign(dorvel::common::Path::UserAppData(), true);
    whitelist_path_.PushDirectory("HIN");
    whitelist_path_.PushDirectory("HIN Client");
    whitelist_path_.SetFileName("whitelist.txt");
    HinClient::Load();
}

HinClient::~HinClient() {}

unsigned int HinClient::InterfacePort() const {
    std::lock_guard<std::mutex> guard(BaseLock());
    return port_;
}

// Asks without holding the lock and takes any 2xx as running. On success port_ and the base URL
// change together; on failure both stay as they were.
bool HinClient::IsRunning(unsigned int port) {
    const std::string base = HinBaseFor(port);
    HttpClient http;
    const int status = http.Get(base + STATUS);
    const bool running = Succeeded(status);
    if (running) {
        std::lock_guard<std::mutex> guard(BaseLock());
        port_ = port;
        BaseUrl() = base;
    } else {
        KV_ERROR << "[HinClient::IsRunning][http code=" << status
                 << "][error msg=" << common::ReplyBodyForLog(http.Reply()) << "]";
    }
    KV_DEBUG << "[HinClient::IsRunning][return rc=" << (running ? 1 : 0) << "]";
    return running;
}

bool HinClient::PollRunning(unsigned int port, std::chrono::steady_clock::time_point deadline) {
    for (int i = 0; i < waits_.start_polls; ++i) {
        // Tested before the sleep, so the call can overrun the deadline by one interval and one
        // exchange. A full default series is 30 polls 2 seconds apart.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(waits_.start_interval);
        if (IsRunning(port)) return true;
    }
    return false;
}

bool HinClient::ToolPort(unsigned long& port) {
    char command[64];
    std::snprintf(command, sizeof command, "%s -clientapiport", kTool);
    FILE* pipe = popen(command, "r");
    if (!pipe) return false;
    std::string output;
    char buffer[1024];
    size_t n;
    while (output.size() < sizeof buffer &&
           (n = std::fread(buffer, 1, sizeof buffer - output.size(), pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);

    // Six bytes hold the longest port with its line break, "65535" and a newline; longer output is
    // taken for something else.
    if (output.empty() || output.size() >= 7) {
        KV_ERROR << "[HinClient::Load][pipe content has incorrect size=" << output.size()
                 << ", expected 1 < n < 7 ]";
        return false;
    }
    if (!ParsePort(output, port)) {
        KV_ERROR << "[HinClient::Load][real api port coudn't parsed from pipe content]";
        return false;
    }
    KV_DEBUG << "[HinClient::Load][real api port=" << port << "]";
    return true;
}

// Tries the cheap steps first and stops at the first answer. By default the deadline is 2 * 30 * 2
// s * 5 / 4 = 150 seconds ahead and is shared by the polls of both starts.
ClientPresence HinClient::Find(bool start) {
    // The time of two series of polls, and a quarter more for the exchanges.
    const auto deadline =
        std::chrono::steady_clock::now() + 2 * waits_.start_polls * waits_.start_interval * 5 / 4;
    // Every return passes through here, so LastPresence agrees with what the caller gets.
    const auto found = [this](ClientPresence presence) {
        presence_.store(presence);
        return presence;
    };
    if (IsRunning(InterfacePort())) {
        KV_DEBUG << "[HinClient::Load][is HIN-Client is running]";
        return found(ClientPresence::kRunning);
    }
    KV_DEBUG << "[HinClient::Load][is HIN-Client is not running]";

    unsigned long port = 0;
    if (!ToolPort(port)) return found(ClientPresence::kNotFound);
    {
        std::lock_guard<std::mutex> guard(BaseLock());
        // Later queries go to the port the tool named, even before it answers; port_ follows once
        // IsRunning succeeds. The cast loses nothing, as ParsePort stops at 65535.
        BaseUrl() = HinBaseFor(unsigned(port));
    }
    if (IsRunning(unsigned(port))) return found(ClientPresence::kRunning);
    // Locate ends here at the latest, after two status requests and one run of the tool.
    if (!start) return found(ClientPresence::kNotAnswering);

    for (int attempt = 0; attempt < 2; ++attempt) {
        // The client may have come up since the last poll, so it is asked once more before a
        // second start.
        if (attempt > 0 && std::chrono::steady_clock::now() < deadline && IsRunning(unsigned(port)))
            return found(ClientPresence::kRunning);
        if (!startDetached(kTool)) return found(ClientPresence::kNotFound);
        if (PollRunning(unsigned(port), deadline)) return found(ClientPresence::kRunning);
    }
    KV_DEBUG << "[HinClient::Load][return rc=false]";
    return found(ClientPresence::kNotAnswering);
}

bool HinClient::Load() { return Find(true) == ClientPresence::kRunning; }

ClientPresence HinClient::Locate() { return Find(false); }

void HinClient::Unload() {}

std::string HinClient::GetVersion() const {
    // A default HttpClient has no proxy, so this request goes straight to the loopback interface.
    HttpClient http;
    std::string version;
    if (Succeeded(http.Get(CurrentHinBase() + STATUS))) {
        std::string text;
        if (ElementText(http.Reply(), "version", 0, text)) version = "HIN Client V" + text;
    }
    KV_DEBUG << "[HinClient::GetVersion][return version=" << version << "]";
    return version;
}

std::vector<std::string> HinClient::GetLogins() const {
    HttpClient http;
    std::vector<std::string> logins;
    if (Succeeded(http.Get(CurrentHinBase() + IDENTITIES))) {
        const std::string reply = http.Reply();
        std::string name;
        size_t at = 0;
        // Searching on from one character behind the last opening tag guarantees progress.
        // Repeated logins are kept.
        for (size_t from = 0; ElementText(reply, "name", from, name, &at); from = at + 1)
            logins.push_back(name);
    }
    KV_DEBUG << "[HinClient::GetLogins][return logins count=" << logins.size() << "]";
    return logins;
}

uint16_t HinClient::GetProxyPort() const {
    HttpClient http;
    // Also stands when the interface does not answer. The result is never 0, since HttpClient
    // refuses to send with a proxy host but no port.
    uint16_t port = 5016;
    if (Succeeded(http.Get(CurrentHinBase() + STATUS))) {
        std::string text;
        unsigned long value = 0;
        // No number, 0 or one beyond 65535 leaves the default: the Trust
        // Center traffic must never go out without the proxy.
        if (ElementText(http.Reply(), "httpPort", 0, text) && ParsePort(text, value) && value != 0)
            port = uint16_t(value);
    }
    KV_DEBUG << "[HinClient::GetProxyPort][httpPort=" << port << "]";
    return port;
}

std::string HinClient::GetProxyHost() const { return kHinLoopbackHost; }

bool HinClient::HasConnection() const {
    HttpClient http;
    bool connected = false;
    if (Succeeded(http.Get(CurrentHinBase() + STATUS))) {
        std::string text;
        connected = ElementText(http.Reply(), "connected", 0, text) && text == "true";
    }
    KV_DEBUG << "[HinClient::HasConnection][HasConnection=" << (connected ? 1 : 0) << "]";
    return connected;
}

bool HinClient::Start(const std::string& login) {
    // Clears an earlier abort, which would otherwise end this login at its first poll. AbortStart
    // therefore works on a Start that has passed this line.
    abort_.store(false);

    // Keeps what precedes the first space or, without a space, the first "(": "user1 (Practice)"
    // and "user1(Practice)" both give "user1".
    std::string cut = login;
    size_t end = cut.find(' ');
    if (end == std::string::npos) end = cut.find('(');
    if (end != std::string::npos) cut.erase(end);

    {
        HttpClient http;
        if (!Succeeded(http.Get(CurrentHinBase() + ACTIVE_ID))) return false;
        if (authenticated(http.Reply(), cut.c_str())) return true;
    }

    // The fixed parts take 5 and 18 characters, which leaves 104 for the encoded login. An escaped
    // byte uses three: "user@x" becomes "user%40x".
    const std::string body = "name=" + FormEncode(cut) + "&authenticate=true";
    // The form has always been at most 127 characters; a longer one is refused
    // rather than cut, since a cut login could name another identity.
    if (body.size() > 127) {
        KV_ERROR << "[HinClient::Start][login too long: " << body.size() << " characters of form]";
        return false;
    }
    {
        HttpClient http;
        if (!Succeeded(http.Post(CurrentHinBase() + ACTIVE_ID, body))) return false;
    }

    for (int i = 0; i < waits_.auth_polls; ++i) {
        // Looked at once per round, so an abort may take an interval and an exchange to be
        // noticed. A failed request merely uses up its round, by default one of 120.
        if (abort_.load()) return false;
        std::this_thread::sleep_for(waits_.auth_interval);
        HttpClient http;
        if (Succeeded(http.Get(CurrentHinBase() + ACTIVE_ID)) &&
            authenticated(http.Reply(), cut.c_str()))
            return true;
    }
    return false;
}

void HinClient::AbortStart() { abort_.store(true); }

// Reads the whitelist anew on each call, so edits count without a restart. An unparsable URL, an
// unreadable file and a list without a match all give false.
bool HinClient::IsUrlSecure(std::string url) const {
    bool secure = false;
    std::string host;
    // Only what the engine speaks (HTTP, through the HIN proxy) may be asked
    // for: another scheme (ftp, file ...) of a whitelisted host is refused.
    const auto web_scheme = [&] {
        const common::XmlUriHandle uri(xmlParseURIRaw(url.c_str(), 1));
        const std::string scheme = uri && uri->scheme ? AsciiLower(uri->scheme) : std::string();
        return scheme == "http" || scheme == "https";
    };
    if (web_scheme() && RequestHost(url, host)) {
        std::ifstream in(whitelist_path_.ToString(), std::ios::binary);
        std::string line;
        while (in && std::getline(in, line)) {
            dorvel::common::StringUtil::rtrim(line);
            dorvel::common::StringUtil::ltrim(line);
            if (line.empty()) continue;
            if (line.back() == '/') line.pop_back();
            const bool suffix = !line.empty() && line.front() == '*';
            if (suffix) line.erase(0, 1);
            // host includes a port named in the URL, so "portal.example.ch" does not cover
            // "portal.example.ch:8443"; that needs an entry with the port. The size test below
            // keeps the subtraction from wrapping for short hosts.
            const std::string entry = AsciiLower(line);
            if (suffix ? (host.size() >= entry.size() &&
                          host.compare(host.size() - entry.size(), entry.size(), entry) == 0)
                       : entry == host) {
                secure = true;
                break;
            }
        }
    }
    KV_DEBUG << "[HinClient::IsUrlSecure][return rc=" << (secure ? 1 : 0) << "]";
    return secure;
}

}  // namespace kolvan
}  // namespace dorvel
