// Starting the stand-in peers of tests/peers/ from a test, talking to them over a
// plain socket, and reading their request logs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

namespace kvtest {

// A parsed JSON value (what the stand-ins print and log).
class Json {
public:
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject };

    // Throws std::runtime_error for malformed text.
    static Json Parse(const std::string& text);

    Type type() const { return type_; }
    bool isNull() const { return type_ == kNull; }
    bool boolean() const { return bool_; }
    double number() const { return number_; }
    int integer() const { return int(number_); }
    const std::string& str() const { return string_; }
    const std::vector<Json>& items() const { return items_; }  // array elements, object values
    const std::vector<std::string>& keys() const { return keys_; }
    size_t size() const { return items_.size(); }
    bool has(const std::string& key) const;
    // Member or element; a null value when missing.
    const Json& operator[](const std::string& key) const;
    const Json& operator[](size_t index) const;

private:
    Type type_ = kNull;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Json> items_;
    std::vector<std::string> keys_;
    friend class JsonParser;
};

// A text as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& text);
// The bytes of a logged "body" (logged one character per byte, ISO-8859-1).
std::string BodyBytes(const Json& record);
// Every line of a JSON-lines file; none when the file is missing.
std::vector<Json> ReadJsonLines(const std::string& path);

struct RawReply {
    int status = -1;   // -1: no connection or no status line
    std::string head;  // status line and header lines
    std::string body;
    bool closed = false;  // the peer closed the connection before the time-out
};

// Sends request as it stands to 127.0.0.1:port and reads the reply until the peer
// closes the connection or timeoutMs pass.
RawReply RawExchange(int port, const std::string& request, int timeoutMs = int(kPatience.count()));
RawReply RawGet(int port, const std::string& target, int timeoutMs = int(kPatience.count()));
RawReply RawPost(int port, const std::string& target, const std::string& body,
                 const std::string& contentType = "text/xml", int timeoutMs = int(kPatience.count()));

// The HIN client stand-in, started with knobs (a JSON object) and further
// command-line arguments; stopped when the object goes. Both stand-ins watch the
// test process (--parent-pid) and end by themselves should it end first.
class HinStandin {
public:
    explicit HinStandin(const std::string& knobs = "{}", const std::vector<std::string>& args = {});
    int api() const { return ports_["api"].integer(); }
    int proxy() const { return ports_["proxy"].integer(); }
    int control() const { return ports_["control"].integer(); }
    const Json& ports() const { return ports_; }
    // The folder with the "hinclientinfo" tool, and PATH with that folder first.
    static std::string ToolDir();
    static std::string PathWithTool();
    // The tool's state file: the value of KV_HINCLIENTINFO.
    std::string ToolFile() const { return dir_.file("tool.json"); }
    std::string LogPath() const { return dir_.file("requests.jsonl"); }
    // POST of changes to the control endpoint; the knobs afterwards.
    Json Control(const std::string& changes) const;
    // The request log, optionally of one server ("api", "proxy", "tool").
    std::vector<Json> Requests(const std::string& server = "") const;

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> child_;
    Json ports_;
};

// The Trust Center stand-in over a folder of Trust Center files (by default the
// fixtures in tests/fixtures/trustcenter).
class TrustCenterStandin {
public:
    explicit TrustCenterStandin(const std::string& knobs = "{}", const std::string& root = "",
                                const std::vector<std::string>& args = {});
    int port() const { return ports_["port"].integer(); }
    const Json& ports() const { return ports_; }
    // The URLs: "base", "center", "url", "url2", "down", "cert", "control".
    std::string Url(const std::string& which) const { return ports_[which].str(); }
    std::string LogPath() const { return dir_.file("requests.jsonl"); }
    Json Control(const std::string& changes) const;
    // Knobs and state (sessions, confirmed answers).
    Json State() const;
    // The request log, optionally of one endpoint ("center", "url", "url2", "down", "cert").
    std::vector<Json> Requests(const std::string& endpoint = "") const;

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> child_;
    Json ports_;
};

// Where the HIN client keeps its whitelist below an Application Support folder,
// and writing it there.
std::string HinWhitelistPath(const std::string& dataHome);
void WriteHinWhitelist(const std::string& dataHome, const std::vector<std::string>& lines);

}  // namespace kvtest
