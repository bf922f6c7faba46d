#include "tests/support/Peers.h"

#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kvtest {

// --- JSON ---------------------------------------------------------------------

namespace {

// The code point as UTF-8 (the reader's own, independent of the framework's).
void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // U+00E9 takes this branch: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Recursive descent over one text with a single cursor, i_. Each reading method leaves the cursor
// just behind what it consumed, and an error throws from Fail, so no partial value gets out. The
// text is held by reference and must outlive the parser.
class JsonParser {
public:
    explicit JsonParser(const std::string& t) : t_(t) {}

    Json Document() {
        Json v = Value();
        Space();
        // Without this check a valid value followed by junk, such as "{} x", would be accepted.
        if (i_ != t_.size()) Fail("trailing text");
        return v;
    }

private:
    [[noreturn]] void Fail(const char* what) {
        throw std::runtime_error(std::string("bad JSON (") + what + ") at " + std::to_string(i_) +
                                 ": " + t_.substr(0, 200));
    }
    void Space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
            ++i_;
    }
    // Moves the cursor only on a full match. Near the end compare sees a shorter piece, which
    // cannot equal the word, so no separate length check is needed.
    bool Eat(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (t_.compare(i_, n, word) != 0) return false;
        i_ += n;
        return true;
    }
    unsigned Hex4() {
        if (i_ + 4 > t_.size()) Fail("short escape");
        unsigned v = 0;
        auto r = std::from_chars(t_.data() + i_, t_.data() + i_ + 4, v, 16);
        // from_chars stops at the first character that is no hex digit, so the end pointer shows
        // whether all four were used.
        if (r.ptr != t_.data() + i_ + 4) Fail("bad escape");
        i_ += 4;
        return v;
    }
    std::string String() {
        // At the end of the text, indexing yields a zero character, which is reported here as a
        // missing string.
        if (t_[i_] != '"') Fail("string expected");
        ++i_;
        std::string out;
        while (true) {
            if (i_ >= t_.size()) Fail("open string");
            char c = t_[i_++];
            if (c == '"') return out;
            // Other bytes, UTF-8 sequences included, are copied unchanged.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) Fail("open escape");
            char e = t_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = Hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && Eat("\\u")) {
                        unsigned lo = Hex4();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default: Fail("unknown escape");
            }
        }
    }
    // The first character after white space selects the kind of value; objects and arrays call
    // back into this method, one level of recursion per level of nesting.
    Json Value() {
        Space();
        if (i_ >= t_.size()) Fail("value expected");
        Json v;
        char c = t_[i_];
        if (c == '{') {
            v.type_ = Json::kObject;
            ++i_;
            Space();
            // The empty object is handled before the loop, because the loop demands a key. A comma
            // before the closing brace is thus an error.
            if (Eat("}")) return v;
            while (true) {
                Space();
                std::string key = String();
                Space();
                if (!Eat(":")) Fail("colon expected");
                // keys_ and items_ grow in step: the value of keys_[i] is items_[i], which the
                // lookup by key relies on. A repeated key is kept twice.
                v.keys_.push_back(key);
                v.items_.push_back(Value());
                Space();
                if (Eat("}")) return v;
                if (!Eat(",")) Fail("comma expected");
            }
        }
        if (c == '[') {
            v.type_ = Json::kArray;
            ++i_;
            Space();
            if (Eat("]")) return v;
            while (true) {
                v.items_.push_back(Value());
                Space();
                if (Eat("]")) return v;
                if (!Eat(",")) Fail("comma expected");
            }
        }
        if (c == '"') {
            v.type_ = Json::kString;
            v.string_ = String();
            return v;
        }
        if (Eat("true")) {
            v.type_ = Json::kBool;
            v.bool_ = true;
            return v;
        }
        if (Eat("false")) {
            v.type_ = Json::kBool;
            return v;
        }
        // Null is the value as constructed, with nothing set.
        if (Eat("null")) return v;
        // Collects the longest run of characters a number may contain, then requires from_chars to
        // use all of it. "1-2" fails because the conversion stops after the 1, and an unknown word
        // fails because the run is empty.
        size_t start = i_;
        while (i_ < t_.size() && std::string("+-0123456789.eE").find(t_[i_]) != std::string::npos) ++i_;
        auto r = std::from_chars(t_.data() + start, t_.data() + i_, v.number_);
        if (start == i_ || r.ptr != t_.data() + i_) Fail("bad number");
        v.type_ = Json::kNumber;
        return v;
    }

    const std::string& t_;
    size_t i_ = 0;
};

Json Json::Parse(const std::string& text) { return JsonParser(text).Document(); }

bool Json::has(const std::string& key) const {
    for (const auto& k : keys_)
        if (k == key) return true;
    return false;
}

// A missing key, or a value that is no object, gives a shared null instead of an exception, so
// lookups can be chained. Of repeated keys the first wins. The reference to a found item lives as
// long as this object's items.
const Json& Json::operator[](const std::string& key) const {
    static const Json null;
    for (size_t i = 0; type_ == kObject && i < keys_.size(); ++i)
        if (keys_[i] == key) return items_[i];
    return null;
}

// An index past the end gives null too. On an object this reaches the values in the order they
// were written.
const Json& Json::operator[](size_t index) const {
    static const Json null;
    return index < items_.size() ? items_[index] : null;
}

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Undoes a log encoding in which each body byte is a code point from 0 to 255, held here as UTF-8.
// The lead bytes C2 and C3 cover U+0080 to U+00FF: C3 A9 becomes (3 << 6) | 0x29 = 0xE9.
std::string BodyBytes(const Json& record) {
    const std::string& t = record["body"].str();
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c >= 0xC2 && c <= 0xC3 && i + 1 < t.size()) {
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(t[i + 1]) & 0x3F));
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

// A file that cannot be opened gives an empty list; a line that is not JSON throws.
std::vector<Json> ReadJsonLines(const std::string& path) {
    std::vector<Json> out;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(Json::Parse(line));
    return out;
}

// --- raw HTTP -------------------------------------------------------------------

RawReply RawExchange(int port, const std::string& request, int timeoutMs) {
    // If no connection comes about, this is returned as constructed. Otherwise the reply is read
    // until the peer closes or the time is up; a Content-Length in it is not looked at.
    RawReply reply;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return reply;
    }
    for (size_t done = 0; done < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE,
        // which would end the test process. send may take part of the data, hence the loop.
        ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A failed send does not end the exchange: the peer may have answered before it had read
        // everything.
        if (n <= 0) break;
        done += size_t(n);
    }
    std::string all;
    // Fixed once, so a peer that sends a little at a time cannot prolong the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // An orderly end and a connection error both count as closed; running out of time does not
        // set the flag.
        if (n <= 0) {
            reply.closed = true;
            break;
        }
        all.append(buf, size_t(n));
    }
    close(fd);
    // Without an empty line, everything received becomes the head and the body stays empty.
    size_t end = all.find("\r\n\r\n");
    reply.head = all.substr(0, end);
    reply.body = end == std::string::npos ? std::string() : all.substr(end + 4);
    if (all.compare(0, 5, "HTTP/") == 0) {
        // In "HTTP/1.0 200 OK" the space is at index 8, and atoi reads 200 and stops at the next
        // space.
        size_t sp = all.find(' ');
        if (sp != std::string::npos) reply.status = std::atoi(all.c_str() + sp + 1);
    }
    return reply;
}

// HTTP/1.0 without keep-alive has the server close after its reply, which lets RawExchange finish
// before its timeout.
RawReply RawGet(int port, const std::string& target, int timeoutMs) {
    return RawExchange(port,
                       "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\n\r\n",
                       timeoutMs);
}

RawReply RawPost(int port, const std::string& target, const std::string& body,
                 const std::string& contentType, int timeoutMs) {
    std::string head = "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
    // The length counts bytes, and the empty line after it ends the head.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return RawExchange(port, head + body, timeoutMs);
}

// --- the stand-ins ----------------------------------------------------------------

namespace {

// Starts a stand-in that watches this process and reads its first line, which
// it writes once its watchdog runs and its ports listen.
Json StartAndReadPorts(std::unique_ptr<ChildProcess>& child, std::vector<std::string> argv) {
    // Inserted behind the interpreter and the script, so argv needs at least these two entries;
    // argv[1] remains the script's name for the error message.
    argv.insert(argv.begin() + 2, {"--parent-pid", std::to_string(getpid())});
    child = std::make_unique<ChildProcess>(argv);
    std::string line;
    if (!child->ReadLine(line, int(kPatience.count())))
        throw std::runtime_error("stand-in did not report its ports: " + argv[1]);
    return Json::Parse(line);
}

// An empty value keeps all records. The log is read from its start on each call, so results
// include records returned before.
std::vector<Json> Filter(const std::string& path, const char* field, const std::string& value) {
    std::vector<Json> all = ReadJsonLines(path), out;
    for (auto& r : all)
        if (value.empty() || r[field].str() == value) out.push_back(r);
    return out;
}

// A refused change throws here with the server's answer, rather than letting a test go on with the
// old settings.
Json ControlPost(int port, const std::string& changes) {
    RawReply r = RawPost(port, "/_control", changes, "application/json");
    if (r.status != 200) throw std::runtime_error("control refused: " + r.head + "\n" + r.body);
    return Json::Parse(r.body);
}

}  // namespace

HinStandin::HinStandin(const std::string& knobs, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Python(), PeersPath("hin_standin.py"), "--log", LogPath(),
                                     "--tool-file", ToolFile(), "--knobs", knobs};
    argv.insert(argv.end(), args.begin(), args.end());
    ports_ = StartAndReadPorts(child_, argv);
}

std::string HinStandin::ToolDir() { return PeersPath("bin"); }

// The tool's folder goes in front so that it is found before another program of the same name. The
// environment is only read; setting PATH is left to the caller.
std::string HinStandin::PathWithTool() {
    const char* path = std::getenv("PATH");
    return ToolDir() + ":" + (path ? path : "/usr/bin:/bin");
}

Json HinStandin::Control(const std::string& changes) const { return ControlPost(control(), changes); }

std::vector<Json> HinStandin::Requests(const std::string& server) const {
    return Filter(LogPath(), "server", server);
}

TrustCenterStandin::TrustCenterStandin(const std::string& knobs, const std::string& root,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Python(), PeersPath("trustcenter_standin.py"), "--log", LogPath(),
                                     "--root", root.empty() ? FixturePath("trustcenter") : root,
                                     "--knobs", knobs};
    argv.insert(argv.end(), args.begin(), args.end());
    ports_ = StartAndReadPorts(child_, argv);
}

Json TrustCenterStandin::Control(const std::string& changes) const {
    return ControlPost(port(), changes);
}

Json TrustCenterStandin::State() const {
    RawReply r = RawGet(port(), "/_control");
    return Json::Parse(r.body);
}

std::vector<Json> TrustCenterStandin::Requests(const std::string& endpoint) const {
    return Filter(LogPath(), "endpoint", endpoint);
}

std::string HinWhitelistPath(const std::string& dataHome) {
    return dataHome + "/HIN/HIN Client/whitelist.txt";
}

// Creates the folders first and replaces an existing file. An empty list leaves an empty file,
// which HinSetup::WhitelistText uses to get the folders before it writes its own bytes.
void WriteHinWhitelist(const std::string& dataHome, const std::vector<std::string>& lines) {
    std::string path = HinWhitelistPath(dataHome);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    WriteFile(path, text);
}

}  // namespace kvtest
