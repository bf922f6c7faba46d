// One HTTP exchange at a time over the framework's HTTP/1.0 layer, through an
// optional proxy and with a time-out of its own.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace dorvel {
namespace kolvan {

class HttpClient {
public:
    // Ordered by name byte by byte; equal names keep the order they were added in.
    typedef std::multimap<std::string, std::string> HeaderMap;

    // No proxy; the time-out is the layer's default (20 seconds).
    HttpClient();
    HttpClient(const std::string& proxyHost, unsigned short proxyPort);
    virtual ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Adds one header to the next exchanges; an earlier one of the same name
    // stays. The first "Content-type" (exactly so spelt) becomes the content type
    // of the next exchange and is used up by it.
    void AddHeader(const std::string& name, const std::string& value);

    void set_proxy_host(const std::string& host);
    void set_proxy_port(unsigned short port);
    const std::string& get_proxy_host() const { return proxy_host_; }
    unsigned short get_proxy_port() const { return proxy_port_; }
    // Derives the proxy that this client's exchanges carry from host and port:
    // none when both are unset; a host with port 0, a port without host or a
    // host that does not read as one make the exchanges fail.
    void SetProxy();

    // Seconds for each single wait of an exchange; 0 waits without limit.
    void set_timout(int seconds);
    int get_timout() const { return timeout_; }

    // One exchange; the status, -1 when it failed (no connection, bad URL or
    // proxy, more than ten redirects, a reply cut short), 0 when no status line
    // came. Throws RuntimeException for an empty URL.
    int SendMethod(const std::string& method, const std::string& url, const std::string& body);
    int Get(const std::string& url);
    int Post(const std::string& url, const std::string& body);
    int Put(const std::string& url, const std::string& body);

    int HttpCode() const { return status_; }
    // The body of the last reply, byte for byte.
    std::string Reply() const { return reply_.str(); }
    // Never filled.
    const HeaderMap& get_reply_headers() const { return reply_headers_; }

private:
    HeaderMap request_headers_;
    HeaderMap reply_headers_;
    std::ostringstream reply_;
    std::string proxy_host_;
    unsigned short proxy_port_ = 0;
    int status_ = 0;
    int timeout_ = 0;
    // The proxy that the exchanges carry (empty host: none), and whether the
    // proxy setting could be read at all.
    std::string exchange_proxy_host_;
    int exchange_proxy_port_ = 0;
    bool exchange_proxy_valid_ = true;
    void* exchange_ = nullptr;
};

// Percent-encodes text: ASCII letters, digits and the bytes in keep stay as
// they are, every other byte becomes %XX (upper-case hex).
std::string PercentEncode(const std::string& text, const char* keep);

}  // namespace kolvan
}  // namespace dorvel
