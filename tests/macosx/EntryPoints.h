// Every entry point of the C interface with the answer it gives when the
// handle check fails, callable on any pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "macosx/kvInterface.h"

namespace kvtest {

enum class Failure { kCode, kNull, kFalse, kZero };

struct EntryPoint {
    const char* name;
    Failure failure;
    // Calls the entry point and answers what it answered as a number (an object
    // is released and answers 1).
    std::function<int64_t(__kvInstance*)> call;
};

inline int64_t Obj(CFTypeRef r) {
    CFRelease(r);
    return r ? 1 : 0;
}

inline std::vector<EntryPoint> EntryPoints() {
    CFStringRef s = CFSTR("x");
    return {
        {"kvRelease", Failure::kCode, [](__kvInstance* h) { return kvRelease(h); }},
        {"kvGetKolvanVersion", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetKolvanVersion(h)); }},
        {"kvGetTrustCenters", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetTrustCenters(h)); }},
        {"kvGetTrustCenter", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetTrustCenter(h)); }},
        {"kvSetTrustCenter", Failure::kCode, [s](__kvInstance* h) { return kvSetTrustCenter(h, s); }},
        {"kvGetInputDirectory", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetInputDirectory(h)); }},
        {"kvSetInputDirectory", Failure::kCode, [s](__kvInstance* h) { return kvSetInputDirectory(h, s); }},
        {"kvGetOutputDirectory", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetOutputDirectory(h)); }},
        {"kvSetOutputDirectory", Failure::kCode, [s](__kvInstance* h) { return kvSetOutputDirectory(h, s); }},
        {"kvGetWorkDirectory", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetWorkDirectory(h)); }},
        {"kvSetWorkDirectory", Failure::kCode, [s](__kvInstance* h) { return kvSetWorkDirectory(h, s); }},
        {"kvGetZsrDownFilter", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetZsrDownFilter(h)); }},
        {"kvSetZsrDownFilter", Failure::kCode, [s](__kvInstance* h) { return kvSetZsrDownFilter(h, s); }},
        {"kvGetWithArchive", Failure::kFalse, [](__kvInstance* h) { return kvGetWithArchive(h); }},
        {"kvSetWithArchive", Failure::kCode, [](__kvInstance* h) { return kvSetWithArchive(h, 1); }},
        {"kvGetAsasLogin", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetAsasLogin(h)); }},
        {"kvSetAsasLogin", Failure::kCode, [s](__kvInstance* h) { return kvSetAsasLogin(h, s); }},
        {"kvGetDebug", Failure::kFalse, [](__kvInstance* h) { return kvGetDebug(h); }},
        {"kvSetDebug", Failure::kCode, [](__kvInstance* h) { return kvSetDebug(h, 1); }},
        {"kvGetAutoUpdate", Failure::kFalse, [](__kvInstance* h) { return kvGetAutoUpdate(h); }},
        {"kvSetAutoUpdate", Failure::kCode, [](__kvInstance* h) { return kvSetAutoUpdate(h, 1); }},
        {"kvGetResponseMessagesEnabled", Failure::kFalse, [](__kvInstance* h) { return kvGetResponseMessagesEnabled(h); }},
        {"kvSetResponseMessagesEnabled", Failure::kCode, [](__kvInstance* h) { return kvSetResponseMessagesEnabled(h, 1); }},
        {"kvGetTrustCenterID", Failure::kZero, [](__kvInstance* h) { return kvGetTrustCenterID(h); }},
        {"kvSetTrustCenterID", Failure::kCode, [](__kvInstance* h) { return kvSetTrustCenterID(h, 7); }},
        {"kvGetEan", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetEan(h)); }},
        {"kvGetEsr", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetEsr(h)); }},
        {"kvGetTcTel", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetTcTel(h)); }},
        {"kvGetVcLog", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetVcLog(h)); }},
        {"kvGetSession", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetSession(h)); }},
        {"kvGetAsasVersion", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetAsasVersion(h)); }},
        {"kvGetAsasLogins", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetAsasLogins(h)); }},
        {"kvGetAsasProblem", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetAsasProblem(h)); }},
        {"kvGetUpdateAvailable", Failure::kFalse, [](__kvInstance* h) { return kvGetUpdateAvailable(h); }},
        {"kvGetUpdateMsg", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetUpdateMsg(h)); }},
        {"kvGetWithPDF", Failure::kFalse, [](__kvInstance* h) { return kvGetWithPDF(h); }},
        {"kvSetWithPDF", Failure::kCode, [](__kvInstance* h) { return kvSetWithPDF(h, 1); }},
        {"kvGetEsrPDF", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetEsrPDF(h)); }},
        {"kvGetTCUpdateURL", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetTCUpdateURL(h)); }},
        {"kvGetTCCertsURL", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetTCCertsURL(h)); }},
        {"kvAuto", Failure::kCode, [](__kvInstance* h) { return kvAuto(h); }},
        {"kvAutoOne", Failure::kCode, [s](__kvInstance* h) { return kvAutoOne(h, s); }},
        {"kvRead", Failure::kCode, [](__kvInstance* h) { return kvRead(h); }},
        {"kvCheck", Failure::kCode, [](__kvInstance* h) { return kvCheck(h); }},
        {"kvAnonymize", Failure::kCode, [](__kvInstance* h) { return kvAnonymize(h); }},
        {"kvSend", Failure::kCode, [](__kvInstance* h) { return kvSend(h); }},
        {"kvWrite", Failure::kCode, [](__kvInstance* h) { return kvWrite(h); }},
        {"kvCancel", Failure::kCode, [](__kvInstance* h) { return kvCancel(h); }},
        {"kvOpenSession", Failure::kCode, [](__kvInstance* h) { return kvOpenSession(h); }},
        {"kvCloseSession", Failure::kCode, [](__kvInstance* h) { return kvCloseSession(h); }},
    };
}

// The failure answer as a number: 1000 (kvBadHandle) for a result code, else 0.
inline int64_t Expected(Failure f) { return f == Failure::kCode ? 1000 : 0; }

}  // namespace kvtest
