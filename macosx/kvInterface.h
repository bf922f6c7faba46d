/* The framework's C interface: an opaque instance handle, settings and
 * queries, step starters and cancel, and the event callback.
 *
 * The header serves C (C11) and C++ callers. Its functions have C linkage,
 * except the few at its end, which have C++ linkage and are declared for C++
 * alone. The enumerations are 32 bits wide in both languages (in C, typedefs of
 * int32_t with their constants), so the callback has one form for both.
 *
 * Result codes (the constants below): kvOK 0 success, kvBadHandle 1000 null or
 * invalid handle (or no core), kvBusy 1001 a run is already going, kvNoThread
 * 1002 no worker thread, also named kvRefused where a setter or kvAutoOne
 * refuses its argument (no usable file name for kvAutoOne, no usable folder for
 * a folder setter), kvNotStored 1003 a setting the preferences could not store
 * (the value in effect stays the one stored before). Booleans are one byte; any
 * value other than 0 counts as true.
 * Strings and arrays answered are new Core Foundation objects that the caller
 * releases (CFRelease) once; string arguments are borrowed and copied at once.
 *
 * Threads: every function is called on the application's main thread (the
 * process's initial thread), except these:
 *   - kvNewInstance may be called on any thread. It may wait minutes for the
 *     HIN client, so an application with a window calls it on a thread of its
 *     own and hands the handle to its main thread. Calls on several threads at
 *     once are safe: the core is created once, by the first, while the others
 *     wait for it. The events of the start reach the callback on the main
 *     thread, through its queue, as every event does.
 *   - kvGetAsasLogins and kvGetAsasVersion may be called on any thread, also
 *     while the main thread calls this interface; they may wait as long as
 *     kvNewInstance while the HIN client starts. The handle must stay
 *     unreleased until every such call has returned: kvRelease is called only
 *     once none is going.
 * A run goes on a worker thread that nobody joins; no function of this
 * interface waits for one (kvIsRunning tells whether one still goes). Each
 * event reaches the callback on the main thread while the worker that logged
 * it waits, so the events of a run arrive in the order logged; the callback
 * may call this interface (for example kvGetDebug or kvCancel). The main
 * thread runs the waiting calls (events, and the update offer's alert) when
 * its host lets it:
 *   - kvGetMainThreadCallFd answers a file descriptor that is readable exactly
 *     while calls wait (the same one for the life of the process). An event
 *     loop watches it (for example a QSocketNotifier of type Read) and then
 *     calls kvProcessMainThreadCalls. Never read or close the descriptor.
 *   - kvProcessMainThreadCalls runs the calls that wait when it is called, in
 *     the order queued (calls queued meanwhile wait for the next call, and the
 *     descriptor stays readable). A host without an event loop, such as a
 *     script, calls it in its own loop. It may be called from inside a call it
 *     runs (a modal dialog's event loop); elsewhere than on the main thread it
 *     does nothing.
 * A run whose events are not served waits at its next event.
 *
 * Events: the process has one event sink, the callback of its newest handle.
 * kvNewInstance makes its callback the one that every event reaches (an
 * earlier handle's callback is called no more); releasing an older handle
 * leaves it so, and releasing the newest leaves no callback at all (events
 * then reach only the log files) until a new handle is made.
 *
 * kvRelease: from its return on, the released handle's callback is never
 * called again; a delivery that was already waiting calls nothing and its
 * worker goes on at once. A run still going completes and reports only to the
 * log files. The interface keeps the set of live handles: a released handle
 * (a second kvRelease, a late call) or a pointer it never answered gets the
 * failure answer of the handle check and is never read through. A released
 * handle never becomes valid again: no later kvNewInstance answers the same
 * pointer.
 *
 * The download window (doDownload) and the update offer's message box live in
 * the library kolvan_download (macosx/download/kvDownload.h); without
 * kvInstallUpdateAlert the update offer answers "later" without asking.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <string>
#endif

#include "platform/CoreFoundation.h"
#include "platform/KvExport.h"

/* KV_ENUM(type, name) opens an enumeration named name: in C++ one of that
 * underlying type, in C a typedef of type with the enumeration's constants. */
#ifdef __cplusplus
#define KV_ENUM(type, name) enum name : type
#else
#define KV_ENUM(type, name) \
    typedef type name;      \
    enum name
#endif

KV_ENUM(int32_t, tagMsgLevel) {
    mlDebug = 0,
    mlInfo = 1,
    mlWarning = 2,
    mlError = 3,
    mlFatal = 4,
};

KV_ENUM(int32_t, tagMsgClass) {
    mcSystem = 0,
    mcAsas = 1,
    mcModule = 2,
    mcCount = 3,
};

KV_ENUM(int32_t, tagMsgOrigin) {
    moPReader = 0,
    moPChecker = 1,
    moPAnonymizer = 2,
    moPEncrypter = 3,
    moPSender = 4,
    moVCReceiver = 5,
    moVCChecker = 6,
    moPDownloader = 7,
    moPWriter = 8,
};

/* The result codes of the int32_t functions. */
#ifdef __cplusplus
inline constexpr int32_t kvOK = 0;
inline constexpr int32_t kvBadHandle = 1000;
inline constexpr int32_t kvBusy = 1001;
inline constexpr int32_t kvNoThread = 1002;
inline constexpr int32_t kvRefused = 1002;
inline constexpr int32_t kvNotStored = 1003;
#else
enum {
    kvOK = 0,
    kvBadHandle = 1000,
    kvBusy = 1001,
    kvNoThread = 1002,
    kvRefused = 1002,
    kvNotStored = 1003
};
#endif

struct __kvInstance;
typedef struct __kvInstance __kvInstance;

/* Runs on the main thread. subject and text are never null and are borrowed
 * for the call (retain one to keep it). */
typedef void (*kvEventCallback)(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin,
                                int32_t code, CFStringRef subject, CFStringRef text,
                                void* user_data);

/* Every function of this header is exported from libkolvan (platform/KvExport.h). */
KV_EXPORT_BEGIN

#ifdef __cplusplus
extern "C" {
#endif

/* Handle and lifecycle. kvNewInstance may block while the HIN client starts
 * (about two minutes at most); null when the engine could not start. Any thread
 * (see above). */
__kvInstance* kvNewInstance(kvEventCallback callback, void* user_data);
int32_t kvRelease(__kvInstance* handle);
CFStringRef kvGetKolvanVersion(__kvInstance* handle);

/* Settings. The setters of a stored setting (trust centre, the three folders,
 * ZSR filter, archive, HIN login, debug, kvSetTrustCenterID) answer 1003 when
 * the preferences cannot keep the value (a full disk, a read-only file): the
 * setting in effect stays the one stored before. */
CFArrayRef kvGetTrustCenters(__kvInstance* handle);
CFStringRef kvGetTrustCenter(__kvInstance* handle);
int32_t kvSetTrustCenter(__kvInstance* handle, CFStringRef name);
CFStringRef kvGetInputDirectory(__kvInstance* handle);
/* The invoice and answer folders must be absolute paths, neither the
 * application-data folder nor below it, neither the work folder nor one of the
 * folders the engine keeps below it (input, valid, output, err, archive,
 * responses, responses-archive, logs) nor below those, also through a link:
 * else 1002 and no change. */
int32_t kvSetInputDirectory(__kvInstance* handle, CFStringRef path);
CFStringRef kvGetOutputDirectory(__kvInstance* handle);
int32_t kvSetOutputDirectory(__kvInstance* handle, CFStringRef path);
CFStringRef kvGetWorkDirectory(__kvInstance* handle);
/* The work folder must be an absolute path apart from the application-data
 * folder (where the engine keeps its own log, which the work folder's kolvan.log
 * would be; the engine refuses to start with such a folder): else 1002 and no
 * change. */
int32_t kvSetWorkDirectory(__kvInstance* handle, CFStringRef path);
CFStringRef kvGetZsrDownFilter(__kvInstance* handle);
int32_t kvSetZsrDownFilter(__kvInstance* handle, CFStringRef filter);
Boolean kvGetWithArchive(__kvInstance* handle);
int32_t kvSetWithArchive(__kvInstance* handle, Boolean value);
CFStringRef kvGetAsasLogin(__kvInstance* handle);
int32_t kvSetAsasLogin(__kvInstance* handle, CFStringRef login);
Boolean kvGetDebug(__kvInstance* handle);
int32_t kvSetDebug(__kvInstance* handle, Boolean value);
Boolean kvGetAutoUpdate(__kvInstance* handle);
int32_t kvSetAutoUpdate(__kvInstance* handle, Boolean value);
Boolean kvGetResponseMessagesEnabled(__kvInstance* handle);
int32_t kvSetResponseMessagesEnabled(__kvInstance* handle, Boolean value);

/* Queries. */
CFStringRef kvGetEan(__kvInstance* handle);
CFStringRef kvGetEsr(__kvInstance* handle);
CFStringRef kvGetTcTel(__kvInstance* handle);
CFStringRef kvGetVcLog(__kvInstance* handle);
CFStringRef kvGetSession(__kvInstance* handle);
/* The HIN client's version and logins: any thread (see above); each may start
 * the HIN client and wait for it. */
CFStringRef kvGetAsasVersion(__kvInstance* handle);
CFArrayRef kvGetAsasLogins(__kvInstance* handle);
/* What keeps the HIN client from use, as the engine's message in its language:
 * that none was found ("HIN Client nicht gefunden: bitte installieren und
 * starten": no tool, or one that names no port) or that it does not answer on
 * the port its tool names ("HIN Client antwortet nicht"); null when it
 * answered. This is what the last look for it found (kvNewInstance, the
 * version and login getters, the start of a run); it does not look again and
 * returns at once. */
CFStringRef kvGetAsasProblem(__kvInstance* handle);
Boolean kvGetUpdateAvailable(__kvInstance* handle);
CFStringRef kvGetUpdateMsg(__kvInstance* handle);
Boolean kvGetWithPDF(__kvInstance* handle);
int32_t kvSetWithPDF(__kvInstance* handle, Boolean value);
CFStringRef kvGetEsrPDF(__kvInstance* handle);

/* Runs and cancel. Every starter but kvAutoOne ends one-file mode. */
int32_t kvAuto(__kvInstance* handle);
/* An automatic run of one file of the invoice folder, named by its bare name
 * (not empty, not "." or "..", no '/', no control character): else 1002. */
int32_t kvAutoOne(__kvInstance* handle, CFStringRef file_name);
int32_t kvRead(__kvInstance* handle);
int32_t kvCheck(__kvInstance* handle);
int32_t kvAnonymize(__kvInstance* handle);
int32_t kvSend(__kvInstance* handle);
int32_t kvWrite(__kvInstance* handle);
/* Asks a running run to stop; returns at once. The run ends after the file in
 * hand. An exchange of the run that waits for a peer (the configuration and
 * certificate downloads, the session's opening and close, the version
 * queries, the answers and their confirmations, an invoice still being
 * handed over) ends within about a second. Only the answer to an invoice that
 * went out whole is still waited for (up to its call's deadline), so that the
 * invoice is neither sent again nor said to be sent when it was not: it gets
 * its answer read and logged, or its exchange fails. */
int32_t kvCancel(__kvInstance* handle);
/* Whether a run of the process still goes: true from a starter's kvOK until the
 * run's worker has given the engine back (after its last event); from then on
 * the run touches nothing, and the process may end. False for an invalid
 * handle. An application that ends cancels the run, serves the main thread's
 * queue until this answers false (or its patience ends), and only then calls
 * kvRelease. */
Boolean kvIsRunning(__kvInstance* handle);
int32_t kvOpenSession(__kvInstance* handle);
/* Closes the Trust Center session; 1001 (nothing done) while a run goes. */
int32_t kvCloseSession(__kvInstance* handle);

/* The main thread's queue of waiting calls (see above). */
int kvGetMainThreadCallFd(void);
void kvProcessMainThreadCalls(void);

#ifdef __cplusplus
}  // extern "C"

/* These carry their argument types in their exported names (C++ linkage). */
int64_t kvGetTrustCenterID(__kvInstance* handle);
/* 0 changes nothing; an id that no centre number can hold (outside the 32-bit
 * range) selects no centre. */
int32_t kvSetTrustCenterID(__kvInstance* handle, int64_t id);
CFStringRef kvGetTCUpdateURL(__kvInstance* handle);
CFStringRef kvGetTCCertsURL(__kvInstance* handle);
/* The whole string as UTF-8; empty when it cannot be converted or is null. */
std::string CFStringCopyUTF8String(CFStringRef string);
#endif  /* __cplusplus */

KV_EXPORT_END
