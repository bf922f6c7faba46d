// The XML-RPC client of one Trust Center: its session, the Velcrest endpoint
// that takes invoices, the Ombrane endpoint that holds the answers, and the
// version queries. Every call goes through the local security client's proxy,
// one connection per call, by the one HTTP client that the client keeps.
// Each call ends at its exchange's deadline (see HttpClient.h); a cancel check,
// when set, ends a waiting call within about a second, except the wait
// for the reply to a write whose request went out whole: whether the Trust
// Center took that invoice must not be left unknown, so that reply is waited
// for up to the call's deadline.
// Used by one thread at a time (the run's worker; the C interface's session
// close only while no run goes); the cancel check is asked on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/LogMessage.h"
#include "transport/XmlRpc.h"

namespace dorvel {
namespace kolvan {

class HttpClient;
class SecurityClient;

// What the version queries answer.
struct VersionInfo {
    std::string currentVersion;  // the newest client's build date
    std::string url;             // where its package lies
    std::string info;            // the text about it
    std::string minDate;         // from when the minimum version applies
    std::string minVer;          // the minimum client version
};

using VersionInfoPtr = std::shared_ptr<VersionInfo>;

class VelcrestClient {
public:
    // Reads the proxy (host, then port) from the security client, once; opens no
    // connection. The security client must not be null.
    VelcrestClient(std::shared_ptr<SecurityClient> security_client, const std::string& connection_uri);
    ~VelcrestClient();
    VelcrestClient(const VelcrestClient&) = delete;
    VelcrestClient& operator=(const VelcrestClient&) = delete;

    // Points the client at another Trust Center and forgets the session; the
    // cached minimum version stays.
    void set_connection_uri(const std::string& uri);
    std::string get_connection_uri() const { return connection_uri_; }
    bool IsConnected() const { return !session_.empty(); }
    bool HasError() const { return error_; }

    // Opens a session; true when the reply named session, url and url2 and both
    // URLs are secure hosts of the security client. Nothing is kept otherwise.
    // A fault or transport failure throws RuntimeException.
    bool Connect(const std::string& product, const std::string& edition);
    // Closes an open session. The close is done when the Trust Center answers
    // it with status 200 and the boolean true; every other outcome (a fault, a
    // status other than 200, no reply, a reply of another type or false, a
    // stall beyond the call's deadline) throws RuntimeException
    // "VelcrestClient::Disconnect: session close failed" and keeps the session.
    void Disconnect();
    // Hands one document to the Trust Center and answers the messages it returned;
    // empty (HasError true) without session or answer.
    std::vector<LogMessagePtr> SendImpl(const std::string& document, bool base64);
    std::vector<LogMessagePtr> Send2(const std::string& document) { return SendImpl(document, true); }
    // The newest version; null for a reply of another shape.
    VersionInfoPtr QueryVersion2(std::string build_date, std::string language);
    // The ids of the answers waiting for the filter ("*..." for all); an empty
    // filter throws std::out_of_range.
    std::shared_ptr<std::vector<std::string>> GetResponseIds(const std::string& product,
                                                             const std::string& edition,
                                                             const std::string& filter);
    // minDate and minVer, asked once per client while the answer is complete;
    // null without an answer.
    VersionInfoPtr QueryMinVersion();
    // One answer document; empty without session.
    std::string Read(const std::string& product, const std::string& edition, const std::string& id,
                     bool flag);

    // The last fault received.
    const std::string& get_fault_string() const { return fault_string_; }
    int32_t get_fault_code() const { return fault_code_; }
    // The session and the two URLs its opening named.
    const std::string& get_session() const { return session_; }
    const std::string& get_url() const { return url_; }
    const std::string& get_url2() const { return url2_; }

    // Seconds that one call waits at most for each step of its exchange.
    static constexpr int kCallTimeout = 300;

    // Whether the call going on is to end (see above); must not throw. Empty:
    // calls are never cancelled.
    void set_cancel_check(std::function<bool()> check);

protected:
    // One XML-RPC call at the endpoint; the boolean false for a status other
    // than 200. Faults and every failure to build, send or read the call throw
    // RuntimeException "VelcrestClient::SendRequest: xmlrpc fault" with the
    // reply's first bytes as the log shows them (common::ReplyBodyForLog): the
    // exception's text ends up in the diagnostic log, and a reply may hold an
    // answer document. A call is never redirected.
    wic2::xmlrpc::xmlValue SendRequest(const std::string& endpoint, const char* method,
                                       const char* signature, ...);
    // Posts a call's text to the endpoint and reads the reply, as SendRequest.
    // write: the call hands over an invoice (after a cancel its reply is still
    // waited for a while: the HTTP layer's kCancelledReplyWaitMs).
    wic2::xmlrpc::xmlValue SendCall(const std::string& endpoint, const std::string& body, bool write = false);
    // A struct of exactly "faultCode" and "faultString"; keeps both.
    bool IsFault(const wic2::xmlrpc::xmlValue& value);

    int call_timeout_ = kCallTimeout;

private:
    std::unique_ptr<HttpClient> http_;
    std::string proxy_host_;
    uint16_t proxy_port_ = 0;
    std::shared_ptr<SecurityClient> security_client_;
    std::string connection_uri_;
    std::string url_;
    std::string url2_;
    std::string session_;
    VersionInfoPtr min_version_;
    std::string fault_string_;
    int32_t fault_code_ = 0;
    bool error_ = false;
};

using VelcrestClientPtr = std::shared_ptr<VelcrestClient>;

}  // namespace kolvan
}  // namespace dorvel
