// The settings that one exchange of the framework's HTTP layer carries (see
// nanohttp.h): its proxy, its time-out and who decides about its redirects. A
// request made with settings uses only these; one made without uses the
// layer's process-wide defaults (and with them whatever proxy the environment
// named) and follows every redirect of a GET.
#pragma once

extern "C" {

// Asked, on the thread of the exchange, before a redirect of a GET is
// followed, with the target as the layer will request it; 0 refuses it and the
// exchange fails. Must not throw.
typedef int (*xmlNanoHTTPRedirectCheck)(void* context, const char* target);

struct xmlNanoHTTPSettings {
    const char* proxy;     // host of the proxy; null or empty: no proxy
    int proxyPort;         // port of the proxy
    unsigned int timeout;  // seconds for each single wait; 0 waits without limit
    // Null: every redirect of a GET is followed. A request of any other method
    // is never redirected, whatever stands here.
    xmlNanoHTTPRedirectCheck redirectCheck;
    void* redirectContext;  // handed to redirectCheck
};

}  // extern "C"
