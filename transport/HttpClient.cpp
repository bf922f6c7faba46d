/*
 * Sends one HTTP request at a time through the nanohttp layer and gathers the reply in memory.
 * Get, Post and Put all end in SendMethod, which checks the headers, body size and proxy before it
 * sends, then hands the layer its settings and two callbacks, one for redirects and one for
 * cancelling. Proxy, time-out and headers carry over from one exchange to the next, except the
 * content type. A refused or truncated exchange has the status -1.
 */
#include "transport/HttpClient.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/LogRedact.h"
#include "transport/HinClient.h"
#include "transport/contrib/nanohttp/nanohttp.h"

namespace dorvel {
namespace kolvan {

namespace {

// A line break inside a header would end it early and turn the rest into a header of its own.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The shared setting is unsigned and may exceed an int: 3000000000 becomes INT_MAX instead of a
// negative number.
int DefaultTimeout() {
    const uint32_t seconds = cheating::timeout.load();
    return seconds > uint32_t(INT_MAX) ? INT_MAX : int(seconds);
}

struct ExchangeCloser {
    void operator()(void* ctxt) const { xmlNanoHTTPClose(ctxt); }
};

// Who judges the redirect targets of one exchange (see HttpClient.h).
struct RedirectPolicy {
    const SecurityClient* security_client;
    bool proxied;
};

// With a security client its whitelist decides; without one, redirects are allowed on direct
// exchanges and refused behind a proxy. Exceptions must not unwind through the layer that calls
// this, so a failed check counts as a refusal.
int CheckRedirect(void* context, const char* target) {
    const auto* policy = static_cast<const RedirectPolicy*>(context);
    try {
        if (policy->security_client) return policy->security_client->IsUrlSecure(target) ? 1 : 0;
        return policy->proxied ? 0 : 1;
    } catch (...) {
        return 0;
    }
}

int CheckCancel(void* context) {
    const auto* check = static_cast<const HttpClient::CancelCheck*>(context);
    try {
        return (*check)() ? 1 : 0;
    } catch (...) {
        // A check that throws does not cancel the exchange.
        return 0;
    }
}

// Runs in the initialiser list, so a null client throws before the constructor's body uses it.
std::shared_ptr<const SecurityClient> Required(std::shared_ptr<const SecurityClient> security_client) {
    if (!security_client) throw common::RuntimeException("HttpClient: no security client", 0);
    return security_client;
}

}  // namespace

HttpClient::HttpClient() : timeout_(DefaultTimeout()) {}

HttpClient::HttpClient(const std::string& proxyHost, unsigned short proxyPort)
    : proxy_host_(proxyHost), proxy_port_(proxyPort), timeout_(DefaultTimeout()) {
    SetProxy();
}

// Host and port are asked for once, here; a later change of the client's proxy port needs a new
// HttpClient or set_proxy_port.
HttpClient::HttpClient(std::shared_ptr<const SecurityClient> security_client)
    : timeout_(DefaultTimeout()), security_client_(Required(std::move(security_client))) {
    proxy_host_ = security_client_->GetProxyHost();
    proxy_port_ = security_client_->GetProxyPort();
    SetProxy();
}

HttpClient::~HttpClient() {}

// Changes who judges redirects but leaves the proxy as it is. Null is allowed and brings back the
// rule for exchanges without a client.
void HttpClient::set_security_client(std::shared_ptr<const SecurityClient> security_client) {
    security_client_ = std::move(security_client);
}

void HttpClient::AddHeader(const std::string& name, const std::string& value) {
    request_headers_.insert(std::make_pair(name, value));
}

// Host and port are set one by one; while just one of them is set, SendMethod refuses to send.
void HttpClient::set_proxy_host(const std::string& host) {
    proxy_host_ = host;
    SetProxy();
}

void HttpClient::set_proxy_port(unsigned short port) {
    proxy_port_ = port;
    SetProxy();
}

void HttpClient::SetProxy() {
    KV_DEBUG << "[HttpClient::SetProxy][host=" << proxy_host_ << ", port=" << proxy_port_ << "]";
    exchange_proxy_host_.clear();
    exchange_proxy_port_ = 0;
    if (proxy_host_.empty() && proxy_port_ == 0) {
        exchange_proxy_valid_ = true;
        return;
    }
    // Half a proxy setting never sends directly: the exchanges fail instead.
    exchange_proxy_valid_ = false;
    if (proxy_host_.empty() || proxy_port_ == 0) return;
    const std::string url = "http://" + proxy_host_ + ":" + std::to_string(proxy_port_) + "/";
    std::string host;
    int port = 0;
    if (HasLineBreak(proxy_host_) || !cheating::xmlNanoHTTPParseProxy(url.c_str(), host, port) ||
        port == 0)
        return;
    exchange_proxy_host_ = host;
    exchange_proxy_port_ = port;
    exchange_proxy_valid_ = true;
}

void HttpClient::set_timout(int seconds) { timeout_ = seconds; }

// Returns the HTTP status, or -1 when it refuses or the reply breaks off; an empty URL throws. The
// refusals all come before the layer is called, so nothing has been sent then.
int HttpClient::SendMethod(const std::string& method, const std::string& url,
                           const std::string& body) {
    if (url.empty()) throw common::RuntimeException("HttpClient::SendMethod: url is not defined", 0);
    const std::string shown = common::StripUrlUserInfo(url);

    // The content type is used up by this exchange, also by one that is refused.
    std::string contentType;
    auto typed = request_headers_.lower_bound("Content-type");
    if (typed != request_headers_.end() && typed->first == "Content-type") {
        contentType = typed->second;
        request_headers_.erase(typed);
    }
    if (HasLineBreak(contentType)) {
        KV_ERROR << "[HttpClient::SendMethod][refused: CR or LF in header Content-type][url=" << shown << "]";
        status_ = -1;
        return status_;
    }
    for (const auto& header : request_headers_) {
        if (HasLineBreak(header.first) || HasLineBreak(header.second)) {
            KV_ERROR << "[HttpClient::SendMethod][refused: CR or LF in header " << header.first
                     << "][url=" << shown << "]";
            status_ = -1;
            return status_;
        }
    }
    // The layer takes the length as an int, so a larger body could not be passed on correctly.
    if (body.size() > size_t(INT_MAX)) {
        KV_ERROR << "[HttpClient::SendMethod][refused: body of " << body.size()
                 << " bytes][url=" << shown << "]";
        status_ = -1;
        return status_;
    }

    std::string headers;
    for (const auto& header : request_headers_) {
        headers += header.first;
        headers += ": ";
        headers += header.second;
        headers += "\r\n";
    }

    // The proxy was derived when it was set.
    if (!exchange_proxy_valid_) {
        KV_ERROR << "[HttpClient::SendMethod][refused: unusable proxy host=" << proxy_host_
                 << ", port=" << proxy_port_ << "][url=" << shown << "]";
        status_ = -1;
        return status_;
    }

    xmlNanoHTTPSettings settings{};
    settings.proxy = exchange_proxy_host_.empty() ? nullptr : exchange_proxy_host_.c_str();
    settings.proxyPort = exchange_proxy_port_;
    settings.timeout = timeout_ > 0 ? unsigned(timeout_) : 0u;
    // settings points at policy and at members of this object. policy is declared before exchange
    // and so outlives it, even when an exception ends the method.
    RedirectPolicy policy{security_client_.get(), !exchange_proxy_host_.empty()};
    settings.redirectCheck = &CheckRedirect;
    settings.redirectContext = &policy;
    settings.cancelCheck = cancel_check_ ? &CheckCancel : nullptr;
    settings.cancelContext = cancel_check_ ? &cancel_check_ : nullptr;
    settings.keepReplyWait = keep_reply_wait_ ? 1 : 0;

    // The layer replaces the pointer with its copy of the reply's content type.
    char* typeIn = contentType.empty() ? nullptr : contentType.data();
    char* typeInOut = typeIn;
    std::unique_ptr<void, ExchangeCloser> exchange(xmlNanoHTTPMethodRedir(
        url.c_str(), method.c_str(), body.data(), &typeInOut, nullptr,
        headers.empty() ? nullptr : headers.c_str(), int(body.size()), &settings));
    // An unchanged pointer still belongs to contentType and must not be freed; a replaced one is
    // the layer's copy and is released here.
    if (typeInOut != typeIn) std::free(typeInOut);
    exchange_ = exchange.get();
    // Declared after exchange and so destroyed first: exchange_ is null again before the handle is
    // closed, on each way out.
    struct Forget {
        void*& exchange;
        ~Forget() { exchange = nullptr; }
    } forget{exchange_};

    status_ = xmlNanoHTTPReturnCode(exchange_);
    (void)xmlNanoHTTPContentLength(exchange_);
    // Without a status the earlier reply stays in reply_, so callers should look at the status
    // before the text.
    if (status_ >= 1) {
        ClearReply();
        char piece[1024];
        int n;
        while ((n = xmlNanoHTTPRead(exchange_, piece, int(sizeof piece))) > 0) reply_.write(piece, n);
        if (n < 0) {
            KV_ERROR << "[HttpClient::SendMethod][reply cut short: http code=" << status_
                     << "][url=" << shown << "]";
            // The part already read stays in reply_, but the status keeps it from passing for a
            // whole reply.
            status_ = -1;
        }
    }
    return status_;
}

// str empties the text and clear resets the stream's error flags; neither does the other's work.
void HttpClient::ClearReply() {
    reply_.str(std::string());
    reply_.clear();
}

int HttpClient::Get(const std::string& url) { return SendMethod("GET", url, std::string()); }

int HttpClient::Post(const std::string& url, const std::string& body) {
    return SendMethod("POST", url, body);
}

int HttpClient::Put(const std::string& url, const std::string& body) {
    return SendMethod("PUT", url, body);
}

std::string PercentEncode(const std::string& text, const char* keep) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up give a valid index: 0xFC becomes "%FC", and a space
    // (0x20) "%20". The test for 0 is needed because strchr also finds the end of keep, which
    // would let a zero byte through unescaped.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c != 0 && std::strchr(keep, c))) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace kolvan
}  // namespace dorvel
