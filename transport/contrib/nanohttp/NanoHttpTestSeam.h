// TEST SEAM of the framework's HTTP layer - for tests only; the framework never
// uses it.
//
// The layer's entry points are hidden (see nanohttp.h), and libxml2 exports
// functions of the same names, so a test cannot call them by name. This table
// of the entry points, and of the few process-wide settings of the layer a test
// needs to see or change, is what a test uses instead; the tests link the
// layer's objects (kolvan_static), and libkolvan exports none of it. The
// entries behave as the functions of nanohttp.h of the same name without the
// "xmlNanoHTTP" prefix.
#pragma once

#include <cstddef>
#include <string>

#include "transport/contrib/nanohttp/NanoHttpSettings.h"

namespace dorvel {
namespace kolvan {
namespace testseam {

struct NanoHttpEntryPoints {
    void (*Init)();
    void (*Cleanup)();
    void (*ScanProxy)(const char* url);
    void* (*MethodRedir)(const char* url, const char* method, const char* input, char** contentType,
                         char** redir, const char* headers, int ilen, const xmlNanoHTTPSettings* settings);
    void* (*Open)(const char* url, char** contentType);
    int (*Read)(void* ctx, void* dest, int len);
    int (*ReturnCode)(void* ctx);
    int (*ContentLength)(void* ctx);
    const char* (*AuthHeader)(void* ctx);
    const char* (*Redir)(void* ctx);
    const char* (*Encoding)(void* ctx);
    const char* (*MimeType)(void* ctx);
    int (*Fetch)(const char* url, const char* filename, char** contentType);
    int (*Save)(void* ctx, const char* filename);
    void (*Close)(void* ctx);

    // The HTTP version of the reply's status line, major * 10 + minor (11 for
    // "HTTP/1.1"); -1 for no context.
    int (*ReplyVersion)(void* ctx);
    // The most bytes one exchange may receive; a longer reply fails.
    size_t (*MaxReplySize)();
    void (*SetMaxReplySize)(size_t bytes);
    // The process-wide default proxy, as the environment or ScanProxy set it:
    // its host (empty: none) and port.
    void (*DefaultProxy)(std::string& host, int& port);
    // The most seconds any single wait of an exchange with settings lasts,
    // whatever its time-out (0: as the time-out says); the deadline of the
    // exchange follows the wait it gets. Lets a test make every exchange of the
    // framework impatient (the configuration download's, the Trust Center
    // calls') without waiting out their real time-outs.
    unsigned (*MaxWait)();
    void (*SetMaxWait)(unsigned seconds);
    // How long, after a cancel, the reply to a request that went out whole is
    // still waited for when its exchange keeps the reply wait (milliseconds;
    // kCancelledReplyWaitMs unless a test set another).
    int (*CancelledReplyWaitMs)();
    void (*SetCancelledReplyWaitMs)(int ms);
};

const NanoHttpEntryPoints& NanoHttpForTests();

}  // namespace testseam
}  // namespace kolvan
}  // namespace dorvel
