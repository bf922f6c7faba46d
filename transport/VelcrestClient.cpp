/*
 * Builds XML-RPC calls, posts them through one kept HTTP client and turns the replies into plain
 * structs, strings and message lists. Calls pass through SendCall, which sorts the outcome: a
 * status other than 200 becomes the boolean false, a fault or unreadable reply an exception,
 * anything else the parsed value. Connect must succeed first for sending and reading, because it
 * supplies the session and the two URLs they use; the version queries need only the connection
 * URI. The HTTP client, the last fault and the error flag are shared by successive calls, so calls
 * must not overlap.
 */
#include "transport/VelcrestClient.h"

#include <cstdarg>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/LogRedact.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"
#include "transport/HttpClient.h"

namespace dorvel {
namespace kolvan {

using wic2::xmlrpc::xmlArray;
using wic2::xmlrpc::xmlRequest;
using wic2::xmlrpc::xmlResponse;
using wic2::xmlrpc::xmlStruct;
using wic2::xmlrpc::xmlValue;

namespace {

const char* const kFault = "VelcrestClient::SendRequest: xmlrpc fault";

// Copies the string out of the value, so the result outlives the reply it came from.
std::string Text(const xmlValue& value) { return static_cast<const std::string&>(value); }

// Changes ASCII letters only and ignores the locale: "de" becomes "DE", while the bytes of a UTF-8
// umlaut stay as they are.
std::string AsciiUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

}  // namespace

VelcrestClient::VelcrestClient(std::shared_ptr<SecurityClient> security_client,
                               const std::string& connection_uri)
    : security_client_(std::move(security_client)), connection_uri_(connection_uri) {
    if (!security_client_) throw common::RuntimeException("VelcrestClient: no security client", 0);
    proxy_host_ = security_client_->GetProxyHost();
    proxy_port_ = security_client_->GetProxyPort();
    // This client is given the proxy but no security client. That suffices because only POST
    // requests go through it, and those are never redirected.
    http_ = std::make_unique<HttpClient>();
    http_->set_proxy_host(proxy_host_);
    http_->set_proxy_port(proxy_port_);
    // Kept for every call; the content type is given to each one.
    http_->AddHeader("Accept", "*/*");
}

// Defined here, where HttpClient is a complete type, as the unique_ptr member needs. It does not
// close an open session; that takes a call to Disconnect.
VelcrestClient::~VelcrestClient() {}

// The two URLs came with the old session, so they are dropped together with it; a new Connect has
// to supply them again.
void VelcrestClient::set_connection_uri(const std::string& uri) {
    connection_uri_ = uri;
    url_.clear();
    url2_.clear();
    session_.clear();
    error_ = false;
}

// The signature holds one letter after the colon for each variable argument, so "S:sss" takes
// three C strings and "S:" takes none. The compiler does not check this, and a mismatch is
// undefined behaviour. Strings must be passed as c_str(), never as std::string. The signature
// itself must stay a plain pointer, since va_start may not be used on a reference parameter.
xmlValue VelcrestClient::SendRequest(const std::string& endpoint, const char* method,
                                     const char* signature, ...) {
    std::string body;
    try {
        xmlRequest request(endpoint.c_str(), wic2::xmlrpc::wireXml);
        va_list args;
        va_start(args, signature);
        // Runs va_end on every way out of the block, also when building the request throws.
        struct End {
            va_list& args;
            ~End() { va_end(args); }
        } end{args};
        request.vcreateRequest(method, signature, args);
        body = request;
    } catch (...) {
        throw common::RuntimeException(kFault, std::string(), 0);
    }
    return SendCall(endpoint, body);
}

void VelcrestClient::set_cancel_check(std::function<bool()> check) { http_->set_cancel_check(std::move(check)); }

xmlValue VelcrestClient::SendCall(const std::string& endpoint, const std::string& body, bool write) {
    HttpClient* const http = http_.get();
    // The time-out applies to each single wait. With 300 seconds, a call to a silent peer can last
    // about 900 seconds before its deadline ends it.
    http->set_timout(call_timeout_);
    // Set on every call, because the HTTP client is kept: otherwise the longer wait of a write
    // would carry over to the calls after it.
    http->set_keep_reply_wait(write);
    // What the reply shows is this call's alone.
    http->ClearReply();
    xmlValue value;
    try {
        // Each exchange uses up its content type, so it is added anew per call and does not pile
        // up the way other headers would.
        http->AddHeader("Content-type", "text/xml");
        const int status = http->Post(endpoint, body);
        // A failed exchange (-1) and a missing status line (0) also end here, not as exceptions. A
        // caller that must tell this from a genuine boolean false has to look at HttpCode(), as
        // Disconnect does.
        if (status != 200) {
            KV_ERROR << "[VelcrestClient::SendRequest][code: " << status
                     << ": response: " << common::ReplyBodyForLog(http->Reply()) << "]";
            return xmlValue(false);
        }
        std::istringstream in(http->Reply());
        xmlResponse response;
        response.fromXml(in);
        value = response.get_value();
    } catch (...) {
        // Every exception type ends up as this one, including the C strings that the XML scanner
        // throws and the HTTP client's refusal of an empty URL.
        throw common::RuntimeException(kFault, common::ReplyBodyForLog(http->Reply()), 0);
    }
    if (IsFault(value)) {
        KV_ERROR << "[VelcrestClient::SendRequest][xmlrpc fault: " << fault_code_ << " ("
                 << fault_string_ << ")]";
        throw common::RuntimeException(kFault, common::ReplyBodyForLog(http->Reply()), 0);
    }
    return value;
}

// The members are accepted in either order, but there must be exactly two: a struct with a third
// member next to the fault pair counts as an ordinary reply. The stored fault changes only when a
// fault is found, so it survives later successful calls.
bool VelcrestClient::IsFault(const xmlValue& value) {
    if (value.get_type() != wic2::xmlrpc::xmlTypeStruct) return false;
    const xmlStruct& members = value;
    if (members.size() != 2) return false;
    const bool shaped = (members[0].name == "faultString" && members[1].name == "faultCode") ||
                        (members[0].name == "faultCode" && members[1].name == "faultString");
    if (!shaped) return false;
    fault_string_ = Text(members.get("faultString"));
    fault_code_ = static_cast<int>(members.get("faultCode"));
    return true;
}

// The call stands outside the try block, so its RuntimeException reaches the caller; the handler
// below only turns a C string thrown while the members are read into false.
bool VelcrestClient::Connect(const std::string& product, const std::string& edition) {
    const xmlValue reply = SendRequest(connection_uri_, "kolvan.session.new", "S:sss",
                                       product.c_str(), edition.c_str(), "Velcrest");
    try {
        const xmlStruct& members = reply;
        if (members.size() != 3) return false;
        std::string session = Text(members.get("session"));
        std::string url = Text(members.get("url"));
        std::string url2 = Text(members.get("url2"));
        // Invoices and answers go only to hosts that the security client secures.
        for (const std::string* address : {&url, &url2}) {
            if (!security_client_->IsUrlSecure(*address)) {
                KV_ERROR << "[VelcrestClient::Connect][url is not secure: "
                         << common::StripUrlUserInfo(*address) << "]";
                return false;
            }
        }
        // Assigned only after both URLs have passed, so a refused reply leaves an earlier session
        // and its URLs untouched.
        session_ = std::move(session);
        url_ = std::move(url);
        url2_ = std::move(url2);
        return true;
    } catch (const char* e) {
        KV_ERROR << "[VelcrestClient::Connect][SendRequest failed: " << e << "]";
        return false;
    }
}

void VelcrestClient::Disconnect() {
    if (!session_.empty()) {
        // Faults and unreadable replies throw here already.
        const xmlValue reply = SendRequest(connection_uri_, "kolvan.session.close", "b:s", session_.c_str());
        // The status is tested first because SendCall answers false for any status but 200. A 503
        // is thus reported as "http code 503" and not as "the reply false".
        const int status = http_->HttpCode();
        std::string why;
        if (status != 200)
            why = "http code " + std::to_string(status);
        else if (reply.get_type() != wic2::xmlrpc::xmlTypeBoolean)
            why = "a reply that is no boolean";
        else if (!static_cast<bool>(reply))
            why = "the reply false";
        if (!why.empty()) {
            KV_ERROR << "[VelcrestClient::Disconnect][session close failed: " << why << "]";
            throw common::RuntimeException("VelcrestClient::Disconnect: session close failed", why, 0);
        }
    }
    // Reached only after a confirmed close or without a session; after a throw the session
    // remains, so the close can be tried again.
    session_.clear();
}

std::vector<LogMessagePtr> VelcrestClient::SendImpl(const std::string& document, bool base64) {
    std::vector<LogMessagePtr> messages;
    // Assumes failure until an array arrives, so each early return and each exception before that
    // leaves HasError() true.
    error_ = true;
    if (session_.empty()) return messages;

    std::string body;
    try {
        xmlRequest request(url_.c_str(), wic2::xmlrpc::wireXml);
        if (base64) {
            // The document goes into the call once, from its bytes and length
            // (it may hold NUL bytes), and the call's text is written in one
            // buffer.
            request.createRequest("kolvan.velcrest.write2", "S:s", session_.c_str());
            request.addParam(xmlValue(document.data(), document.size()));
        } else {
            // Passed as a C string, the document ends at its first NUL byte; binary content needs
            // the other branch.
            request.createRequest("kolvan.velcrest.write", "S:ss", session_.c_str(), document.c_str());
        }
        body = request;
    } catch (...) {
        throw common::RuntimeException(kFault, std::string(), 0);
    }
    const xmlValue reply = SendCall(url_, body, true);
    // Covers both a boolean from the Trust Center and the false that SendCall returns for a bad
    // status.
    if (reply.get_type() == wic2::xmlrpc::xmlTypeBoolean) return messages;

    const xmlArray& entries = reply;
    // An empty array therefore counts as success without messages.
    error_ = false;
    for (const xmlValue& entry : entries) {
        const xmlArray& values = entry;
        // Entries without exactly six values are skipped and do not affect the error flag.
        if (values.size() != 6) continue;
        auto message = std::make_shared<LogMessage>();
        message->set_level(static_cast<int>(values[0]));
        message->set_cls(static_cast<int>(values[1]));
        message->set_origin(static_cast<int>(values[2]));
        message->code = static_cast<int>(values[3]);
        message->subject = Text(values[4]);
        message->text = Text(values[5]);
        // One message with an invoice error marks the whole send; later messages do not reset it.
        if (message->HasInvoiceError()) error_ = true;
        messages.push_back(std::move(message));
    }
    return messages;
}

VersionInfoPtr VelcrestClient::QueryVersion2(std::string build_date, std::string language) {
    language = AsciiUpper(std::move(language));
    // The running system stands where the Trust Center expects platform and machine.
    const std::string platform = GetOSPlatform();
    const std::string machine = GetOSMachine();
    const xmlValue reply = SendRequest(connection_uri_, "kolvan.querynewversion2", "S:ssss",
                                       platform.c_str(), machine.c_str(), build_date.c_str(),
                                       language.c_str());
    const xmlStruct& members = reply;
    if (members.size() != 3) return nullptr;
    auto info = std::make_shared<VersionInfo>();
    info->currentVersion = Text(members.get("currentVersion"));
    info->url = Text(members.get("url"));
    info->info = Text(members.get("info"));
    return info;
}

// Only the first character decides: "*" and "*abc" both list everything, and the rest of such a
// filter is not sent.
std::shared_ptr<std::vector<std::string>> VelcrestClient::GetResponseIds(const std::string& product,
                                                                         const std::string& edition,
                                                                         const std::string& filter) {
    if (filter.empty()) throw std::out_of_range("VelcrestClient::GetResponseIds: empty filter");
    const xmlValue reply =
        filter[0] == '*'
            ? SendRequest(url2_, "kolvan.ombrane.enum", "A:ss", product.c_str(), edition.c_str())
            : SendRequest(url2_, "kolvan.ombrane.enum2", "A:sss", product.c_str(), edition.c_str(),
                          filter.c_str());
    const xmlArray& values = reply;
    auto ids = std::make_shared<std::vector<std::string>>();
    for (const xmlValue& value : values) ids->push_back(Text(value));
    return ids;
}

VersionInfoPtr VelcrestClient::QueryMinVersion() {
    KV_DEBUG << "[VelcrestClient::QueryMinVersion][connection_uri_="
             << common::StripUrlUserInfo(connection_uri_) << "]";
    try {
        // Only a reply with exactly two members is cached; after any other the next call asks
        // again.
        if (!min_version_) {
            const xmlValue reply = SendRequest(connection_uri_, "kolvan.queryminversion", "S:");
            const xmlStruct& members = reply;
            if (members.size() == 2) {
                auto cached = std::make_shared<VersionInfo>();
                cached->minDate = Text(members.get("minDate"));
                cached->minVer = Text(members.get("minVer"));
                min_version_ = cached;
            }
        }
        if (!min_version_) return nullptr;
        // The caller gets its own copy, so changing it cannot alter the cached answer.
        auto copy = std::make_shared<VersionInfo>();
        copy->minDate = min_version_->minDate;
        copy->minVer = min_version_->minVer;
        return copy;
    } catch (const char* e) {
        KV_ERROR << "[VelcrestClient::QueryMinVersion][SendRequest failed: " << e << "]";
        return nullptr;
    }
}

std::string VelcrestClient::Read(const std::string& product, const std::string& edition,
                                 const std::string& id, bool flag) {
    if (session_.empty()) return std::string();
    const xmlValue reply = SendRequest(url2_, "kolvan.ombrane.read", "s:sssb", product.c_str(),
                                       edition.c_str(), id.c_str(), int(flag));
    return Text(reply);
}

}  // namespace kolvan
}  // namespace dorvel
