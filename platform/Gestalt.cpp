/*
 * Answers the system version by parsing the release text that uname gives and packing up to three
 * numbers into decimal digits of four bits each. Gestalt gets the text through GetSystemInfo and
 * reads it with NumberAt, which moves a shared position along.
 */
#include "platform/Gestalt.h"

#include <sys/utsname.h>

namespace {

// Leading decimal number of text at pos; -1 when there is none.
long NumberAt(const std::string& text, size_t& pos) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return -1;
    long n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Stops growing at seven digits so that n cannot overflow; the remaining digits are still
        // consumed, leaving pos after the number.
        if (n < 1000000) n = n * 10 + (text[pos] - '0');
        ++pos;
    }
    return n;
}

}  // namespace

OSErr Gestalt(OSType selector, SInt32* response) {
    if (selector != gestaltSystemVersion) return gestaltUndefSelectorErr;
    if (!response) return paramErr;
    dorvel::platform::SystemInfo info;
    if (!dorvel::platform::GetSystemInfo(info)) return gestaltUndefSelectorErr;
    long part[3] = {0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        long n = NumberAt(info.release, pos);
        if (n < 0) {
            // Only the first number is required; missing later ones stay 0, so "7.2-rc1" is read
            // as 7, 2, 0.
            if (i == 0) return gestaltUndefSelectorErr;
            break;
        }
        part[i] = n;
        if (pos >= info.release.size() || info.release[pos] != '.') break;
        ++pos;
    }
    // Each number is held to its digits so it cannot spill into its neighbour: "15.12.3" becomes
    // 15, 9, 3 and packs to 0x1593.
    long major = part[0] > 99 ? 99 : part[0];
    long minor = part[1] > 9 ? 9 : part[1];
    long fix = part[2] > 9 ? 9 : part[2];
    *response = SInt32(((major / 10) << 12) | ((major % 10) << 8) | (minor << 4) | fix);
    return noErr;
}

namespace dorvel {
namespace platform {

bool GetSystemInfo(SystemInfo& info) {
    struct utsname u;
    if (uname(&u) != 0) return false;
    info.name = u.sysname;
    info.release = u.release;
    info.machine = u.machine;
    return true;
}

const char* BuildSystemName() {
#if defined(__linux__)
    return "Linux";
#elif defined(__APPLE__)
    return "Darwin";
#elif defined(__FreeBSD__)
    return "FreeBSD";
#else
    return "Unix";
#endif
}

const char* BuildMachine() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#else
    return "unknown";
#endif
}

}  // namespace platform
}  // namespace dorvel
