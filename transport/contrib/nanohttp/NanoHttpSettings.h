// The settings that one exchange of the framework's HTTP layer carries (see
// nanohttp.h): its proxy, its time-out, who decides about its redirects and
// who may ask it to end early. A request made with settings uses only these;
// one made without uses the layer's process-wide defaults (and with them
// whatever proxy the environment named), follows every redirect of a GET and
// cannot be cancelled.
#pragma once

extern "C" {

// Asked, on the thread of the exchange, before a redirect of a GET is
// followed, with the target as the layer will request it; 0 refuses it and the
// exchange fails. Must not throw.
typedef int (*xmlNanoHTTPRedirectCheck)(void* context, const char* target);

// Asked, on the thread of the exchange, while the exchange waits for the peer
// (at least every tenth of a second) and between the pieces it receives;
// nonzero asks the exchange to end. Must not throw.
typedef int (*xmlNanoHTTPCancelCheck)(void* context);

struct xmlNanoHTTPSettings {
    const char* proxy;     // host of the proxy; null or empty: no proxy
    int proxyPort;         // port of the proxy
    unsigned int timeout;  // seconds for each single wait; 0 waits without limit
    // Null: every redirect of a GET is followed. A request of any other method
    // is never redirected, whatever stands here.
    xmlNanoHTTPRedirectCheck redirectCheck;
    void* redirectContext;  // handed to redirectCheck
    // Null: the exchange is never cancelled. Once the check has asked, the
    // exchange ends within a second (kCancelGraceMs), unless it has
    // completed by then.
    xmlNanoHTTPCancelCheck cancelCheck;
    void* cancelContext;  // handed to cancelCheck
    // Nonzero: once the whole request (head and body) went out, a cancel ends
    // the wait for its reply only kCancelledReplyWaitMs later (or the
    // exchange's deadline, if earlier): for a request whose effect must not be
    // left unknown when the peer answers at all.
    int keepReplyWait;
};

}  // extern "C"
