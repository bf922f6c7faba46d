// Gestalt, answered from uname(2), and the running system's own identity.
//
// Where the framework reports the operating system it reports the running
// system (its name, release and machine from uname), so that a Trust Center
// never takes this client for one on another platform.
#pragma once

#include <cstdint>
#include <string>

#include "platform/KvExport.h"
#include "platform/MacTypes.h"

constexpr OSType kvFourCharCode(const char (&c)[5]) {
    return (OSType(uint8_t(c[0])) << 24) | (OSType(uint8_t(c[1])) << 16) |
           (OSType(uint8_t(c[2])) << 8) | OSType(uint8_t(c[3]));
}

enum : OSErr {
    gestaltUndefSelectorErr = -5551,
};

// The system release as four binary-coded decimal digits in the low 16 bits:
// major (two digits), minor and bug-fix (one digit each), from the leading
// numbers of the release ("6.1.0-18-amd64" gives 0x0610). Numbers that do not
// fit a digit are held at 9 (99 for the major number).
constexpr OSType gestaltSystemVersion = kvFourCharCode("sysv");

KV_EXPORT OSErr Gestalt(OSType selector, SInt32* response);

namespace dorvel {
namespace platform {

struct SystemInfo {
    std::string name;     // e.g. "Linux"
    std::string release;  // e.g. "6.1.0-18-amd64"
    std::string machine;  // e.g. "x86_64"
};

// The running system as uname reports it; false when uname fails. Exported:
// the application's information panel names the running system.
KV_EXPORT bool GetSystemInfo(SystemInfo& info);

// What the build knows when uname fails.
const char* BuildSystemName();
const char* BuildMachine();

}  // namespace platform
}  // namespace dorvel
