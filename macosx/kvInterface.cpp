// STUB: the C interface (every entry point answers its failure value).
#include "macosx/kvInterface.h"

extern "C" __kvInstance* kvNewInstance(kvEventCallback, void*) { return nullptr; }
extern "C" int32_t kvRelease(__kvInstance*) { return 1000; }
extern "C" CFStringRef kvGetKolvanVersion(__kvInstance*) { return nullptr; }
extern "C" CFArrayRef kvGetTrustCenters(__kvInstance*) { return nullptr; }
extern "C" CFStringRef kvGetTrustCenter(__kvInstance*) { return nullptr; }
extern "C" int32_t kvSetTrustCenter(__kvInstance*, CFStringRef) { return 1000; }
extern "C" CFStringRef kvGetInputDirectory(__kvInstance*) { return nullptr; }
extern "C" int32_t kvSetInputDirectory(__kvInstance*, CFStringRef) { return 1000; }
extern "C" CFStringRef kvGetOutputDirectory(__kvInstance*) { return nullptr; }
extern "C" int32_t kvSetOutputDirectory(__kvInstance*, CFStringRef) { return 1000; }
extern "C" CFStringRef kvGetWorkDirectory(__kvInstance*) { return nullptr; }
extern "C" int32_t kvSetWorkDirectory(__kvInstance*, CFStringRef) { return 1000; }
extern "C" CFStringRef kvGetZsrDownFilter(__kvInstance*) { return nullptr; }
extern "C" int32_t kvSetZsrDownFilter(__kvInstance*, CFStringRef) { return 1000; }
extern "C" Boolean kvGetWithArchive(__kvInstance*) { return 0; }
extern "C" int32_t kvSetWithArchive(__kvInstance*, Boolean) { return 1000; }
extern "C" CFStringRef kvGetAsasLogin(__kvInstance*) { return nullptr; }
extern "C" int32_t kvSetAsasLogin(__kvInstance*, CFStringRef) { return 1000; }
extern "C" Boolean kvGetDebug(__kvInstance*) { return 0; }
extern "C" int32_t kvSetDebug(__kvInstance*, Boolean) { return 1000; }
extern "C" Boolean kvGetAutoUpdate(__kvInstance*) { return 0; }
extern "C" int32_t kvSetAutoUpdate(__kvInstance*, Boolean) { return 1000; }
extern "C" Boolean kvGetResponseMessagesEnabled(__kvInstance*) { return 0; }
extern "C" int32_t kvSetResponseMessagesEnabled(__kvInstance*, Boolean) { return 1000; }
extern "C" CFStringRef kvGetEan(__kvInstance*) { return nullptr; }
extern "C" CFStringRef kvGetEsr(__kvInstance*) { return nullptr; }
extern "C" CFStringRef kvGetTcTel(__kvInstance*) { return nullptr; }
extern "C" CFStringRef kvGetVcLog(__kvInstance*) { return nullptr; }
extern "C" CFStringRef kvGetSession(__kvInstance*) { return nullptr; }
extern "C" CFStringRef kvGetAsasVersion(__kvInstance*) { return nullptr; }
extern "C" CFArrayRef kvGetAsasLogins(__kvInstance*) { return nullptr; }
extern "C" Boolean kvGetUpdateAvailable(__kvInstance*) { return 0; }
extern "C" CFStringRef kvGetUpdateMsg(__kvInstance*) { return nullptr; }
extern "C" Boolean kvGetWithPDF(__kvInstance*) { return 0; }
extern "C" int32_t kvSetWithPDF(__kvInstance*, Boolean) { return 1000; }
extern "C" CFStringRef kvGetEsrPDF(__kvInstance*) { return nullptr; }
extern "C" int32_t kvAuto(__kvInstance*) { return 1000; }
extern "C" int32_t kvAutoOne(__kvInstance*, CFStringRef) { return 1000; }
extern "C" int32_t kvRead(__kvInstance*) { return 1000; }
extern "C" int32_t kvCheck(__kvInstance*) { return 1000; }
extern "C" int32_t kvAnonymize(__kvInstance*) { return 1000; }
extern "C" int32_t kvSend(__kvInstance*) { return 1000; }
extern "C" int32_t kvWrite(__kvInstance*) { return 1000; }
extern "C" int32_t kvCancel(__kvInstance*) { return 1000; }
extern "C" int32_t kvOpenSession(__kvInstance*) { return 1000; }
extern "C" int32_t kvCloseSession(__kvInstance*) { return 1000; }
extern "C" int kvGetMainThreadCallFd(void) { return -1; }
extern "C" void kvProcessMainThreadCalls(void) {  }
int64_t kvGetTrustCenterID(__kvInstance*) { return 0; }
int32_t kvSetTrustCenterID(__kvInstance*, int64_t) { return 1000; }
CFStringRef kvGetTCUpdateURL(__kvInstance*) { return nullptr; }
CFStringRef kvGetTCCertsURL(__kvInstance*) { return nullptr; }
