// The settings that one exchange of the framework's HTTP layer carries (see
// nanohttp.h): its proxy and its time-out. A request made with settings uses
// only these; one made without uses the layer's process-wide defaults (and with
// them whatever proxy the environment named).
#pragma once

extern "C" {

struct xmlNanoHTTPSettings {
    const char* proxy;     // host of the proxy; null or empty: no proxy
    int proxyPort;         // port of the proxy
    unsigned int timeout;  // seconds for each single wait; 0 waits without limit
};

}  // extern "C"
