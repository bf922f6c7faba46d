// One HTTP exchange at a time over the framework's HTTP/1.0 layer, through an
// optional proxy and with a time-out of its own.
//
// Redirects: a request other than a GET is never redirected (a redirect reply
// fails it). A GET follows a redirect (up to ten) only to a target that the
// client's security client secures (IsUrlSecure, asked at each hop); a client
// without security client follows none while it goes through a proxy (such
// traffic goes to the Trust Center, and only the security client knows its
// hosts) and every one when it goes direct (the HIN client's local interface).
// A refused redirect fails the exchange (status -1) with an ERROR record that
// names the target.
//
// Time: each single wait of an exchange lasts at most the client's time-out,
// and the whole exchange ends at a deadline of its own, about three times the
// time-out for a peer that delivers little or nothing (a faster transfer is
// given one more second for every 16 KiB it moves; see the HTTP layer). A
// cancel check, when set, is asked while an exchange waits: once it answers
// true the exchange ends within about a second, as a failed one (status
// -1), unless it has completed by then.
//
// URLs reach the diagnostic log without their user information.
//
// A client is used by one thread at a time; the security client's IsUrlSecure
// and the cancel check are called on that thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace dorvel {
namespace kolvan {

class SecurityClient;

class HttpClient {
public:
    // Ordered by name byte by byte; equal names keep the order they were added in.
    typedef std::multimap<std::string, std::string> HeaderMap;

    // No proxy; the time-out is the layer's default (20 seconds).
    HttpClient();
    HttpClient(const std::string& proxyHost, unsigned short proxyPort);
    // Through the security client's proxy (its host and port, asked once here),
    // following redirects of a GET only to the hosts it secures. The security
    // client must not be null.
    explicit HttpClient(std::shared_ptr<const SecurityClient> security_client);
    virtual ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Adds one header to the next exchanges; an earlier one of the same name
    // stays. The first "Content-type" (exactly so spelt) becomes the content type
    // of the next exchange and is used up by it (also by one that is refused).
    void AddHeader(const std::string& name, const std::string& value);

    void set_proxy_host(const std::string& host);
    void set_proxy_port(unsigned short port);
    const std::string& get_proxy_host() const { return proxy_host_; }
    unsigned short get_proxy_port() const { return proxy_port_; }
    // Derives the proxy that this client's exchanges carry from host and port:
    // none when both are unset; a host with port 0, a port without host or a
    // host that does not read as one make the exchanges fail.
    void SetProxy();

    // The security client that judges the redirect targets of a GET (see
    // above); null: none.
    void set_security_client(std::shared_ptr<const SecurityClient> security_client);
    const std::shared_ptr<const SecurityClient>& get_security_client() const { return security_client_; }

    // Seconds for each single wait of an exchange; 0 waits without limit (and
    // the exchange has no deadline).
    void set_timout(int seconds);
    int get_timout() const { return timeout_; }

    // Whether the exchange going on is to end (see above); must not throw.
    // Empty: exchanges are never cancelled.
    using CancelCheck = std::function<bool()>;
    void set_cancel_check(CancelCheck check) { cancel_check_ = std::move(check); }
    // keep true: from the next exchange on, a request that went out whole
    // still waits for its reply for a while after the cancel check asked
    // (the HTTP layer's kCancelledReplyWaitMs, at most up to the exchange's
    // deadline), for a request whose effect must not be left unknown when the
    // peer answers at all; the check still ends its connection and the
    // sending of its request within a second. False (the default): a cancel
    // ends every wait within a second.
    void set_keep_reply_wait(bool keep) { keep_reply_wait_ = keep; }

    // One exchange; the status, -1 when it failed (no connection, bad URL or
    // proxy, more than ten redirects, a refused redirect, a reply cut short), 0 when no status line
    // came. Throws RuntimeException for an empty URL.
    int SendMethod(const std::string& method, const std::string& url, const std::string& body);
    int Get(const std::string& url);
    int Post(const std::string& url, const std::string& body);
    int Put(const std::string& url, const std::string& body);

    int HttpCode() const { return status_; }
    // The body of the last reply, byte for byte (an exchange that got no
    // status line leaves the one before).
    std::string Reply() const { return reply_.str(); }
    // Forgets the last reply: a client kept for many exchanges then shows
    // only what the next one got.
    void ClearReply();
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
    std::shared_ptr<const SecurityClient> security_client_;
    CancelCheck cancel_check_;
    bool keep_reply_wait_ = false;
    void* exchange_ = nullptr;
};

// Percent-encodes text: ASCII letters, digits and the bytes in keep stay as
// they are, every other byte becomes %XX (upper-case hex).
std::string PercentEncode(const std::string& text, const char* keep);

}  // namespace kolvan
}  // namespace dorvel
