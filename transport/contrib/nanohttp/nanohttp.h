// The framework's own HTTP/1.0 client layer over BSD sockets: one request per
// connection, IPv4 only, an optional HTTP proxy, up to ten redirects of a GET
// (each one to a target that the exchange's redirect check accepts; a request
// of any other method is never redirected), a time-out on every single wait of
// the socket, and a deadline of the whole exchange.
//
// The deadline: an exchange with a time-out of T seconds (T > 0) ends at the
// latest kExchangeTimeFactor * T seconds after it began, plus one second for
// every kMinimumRate bytes it has moved (sent and received, redirects
// included). A peer that keeps the data flowing at that rate or faster is
// never cut (the reply size cap bounds it); one that drips a byte now and then
// holds the exchange no longer than about kExchangeTimeFactor * T. An exchange
// without time-out (T = 0) has no deadline either. An exchange that the
// deadline or a cancel ends fails as a cut reply does (see xmlNanoHTTPRead).
//
// The entry points keep the names of libxml2's nanohttp functions, but they are
// hidden inside the framework's shared library: code of the framework always
// binds to this layer, and libxml2 (which the framework also loads) keeps its
// own functions of the same names. For the same reason libxml2's header
// <libxml/nanohttp.h> must never meet this one in a source file; including this
// header first turns a later include of libxml2's into nothing.
//
// Texts handed out through out-parameters (content type, redirect target) are
// allocated with malloc and are the caller's to free().
//
// Tests reach the layer through NanoHttpTestSeam.h, never through this header:
// a call from outside the library to one of these names would bind to
// libxml2's function of that name.
#pragma once

#ifdef __NANO_HTTP_H__
#error "<libxml/nanohttp.h> was included before the framework's HTTP layer; include only this one"
#endif
// libxml2's include guard: keeps its declarations of the same names out.
#define __NANO_HTTP_H__

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#define KV_NANOHTTP_LOCAL __attribute__((visibility("hidden")))

#include "transport/contrib/nanohttp/NanoHttpSettings.h"

extern "C" {

KV_NANOHTTP_LOCAL void xmlNanoHTTPInit(void);
KV_NANOHTTP_LOCAL void xmlNanoHTTPCleanup(void);
KV_NANOHTTP_LOCAL void xmlNanoHTTPScanProxy(const char* URL);

// Opens one exchange (following redirects) and returns its context positioned
// at the first byte of the body, or null on any failure. *contentType carries
// the request's content type in (may be null) and a copy of the reply's out;
// *redir receives the last redirect target or null. headers holds complete
// header lines, each ended by "\r\n". settings null: the process-wide defaults.
// A redirect reply to a request other than a GET, or one that the settings'
// redirect check refuses, fails the exchange with an error line naming the
// target.
KV_NANOHTTP_LOCAL void* xmlNanoHTTPMethodRedir(const char* URL, const char* method,
                                               const char* input, char** contentType,
                                               char** redir, const char* headers, int ilen,
                                               const xmlNanoHTTPSettings* settings);
KV_NANOHTTP_LOCAL void* xmlNanoHTTPMethod(const char* URL, const char* method, const char* input,
                                          char** contentType, const char* headers, int ilen);
KV_NANOHTTP_LOCAL void* xmlNanoHTTPOpen(const char* URL, char** contentType);
KV_NANOHTTP_LOCAL void* xmlNanoHTTPOpenRedir(const char* URL, char** contentType, char** redir);

// Copies up to len body bytes: their number, 0 at the end of the body, -1 for a
// null context or destination and -1 when the body was cut (a time-out, reset
// or failure of the connection, or an end before the reply's Content-Length).
KV_NANOHTTP_LOCAL int xmlNanoHTTPRead(void* ctx, void* dest, int len);
KV_NANOHTTP_LOCAL int xmlNanoHTTPReturnCode(void* ctx);
KV_NANOHTTP_LOCAL int xmlNanoHTTPContentLength(void* ctx);
KV_NANOHTTP_LOCAL const char* xmlNanoHTTPAuthHeader(void* ctx);
KV_NANOHTTP_LOCAL const char* xmlNanoHTTPRedir(void* ctx);
KV_NANOHTTP_LOCAL const char* xmlNanoHTTPEncoding(void* ctx);
KV_NANOHTTP_LOCAL const char* xmlNanoHTTPMimeType(void* ctx);
KV_NANOHTTP_LOCAL int xmlNanoHTTPFetch(const char* URL, const char* filename, char** contentType);
KV_NANOHTTP_LOCAL int xmlNanoHTTPSave(void* ctxt, const char* filename);
KV_NANOHTTP_LOCAL void xmlNanoHTTPClose(void* ctx);

}  // extern "C"

namespace cheating __attribute__((visibility("hidden"))) {

// Process-wide defaults, used only by requests that carry no settings of their own.
extern std::atomic<uint32_t> timeout;  // seconds per wait; 0 = no limit
extern std::string proxy;              // default proxy host; empty = none
extern int proxyPort;                  // default proxy port
extern std::atomic<bool> initialized;  // the environment has been read
extern std::mutex defaultsLock;        // guards proxy and proxyPort

// Most bytes one exchange may receive; a longer reply fails.
extern std::atomic<size_t> maxReplySize;
// Seconds that any single wait of an exchange with settings lasts at most,
// whatever its time-out says (its deadline follows); 0: as the time-out says.
// Only the tests set it.
extern std::atomic<unsigned> maxWait;

// The deadline of an exchange (see above).
inline constexpr unsigned kExchangeTimeFactor = 3;
inline constexpr unsigned long long kMinimumRate = 16 * 1024;  // bytes per second
// How long an exchange goes on after its cancel check asked it to end.
inline constexpr int kCancelGraceMs = 1000;
// How long the reply to a request that went out whole is still waited for
// after a cancel, when the exchange keeps its reply wait (keepReplyWait): less
// than the application waits for a run when it ends (60 s), so that the run
// itself can still say which document was left without its answer.
inline constexpr int kCancelledReplyWaitMs = 45000;
// The bound in force (kCancelledReplyWaitMs; only the tests change it).
extern std::atomic<int> cancelledReplyWaitMs;

void xmlNanoHTTPSetTimeout(unsigned int seconds);
unsigned int xmlNanoHTTPGetTimeout();

// Reads a proxy URL by the rules of xmlNanoHTTPScanProxy: true with host and
// port (0 when the URL names none) for an "http" URL with a host; otherwise
// writes the syntax error line and gives false.
bool xmlNanoHTTPParseProxy(const char* url, std::string& host, int& port);

}  // namespace cheating
