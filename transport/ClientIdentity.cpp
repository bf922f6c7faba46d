/*
 * Builds the texts by which the client names itself and its system, and keeps a machine id in the
 * CoreFoundation preferences. The version texts are put together from three constants. The system
 * texts query GetSystemInfo on each call and fall back to BuildSystemName or BuildMachine when the
 * query fails or the needed field is empty. GetMachineId looks up the stored id first and creates
 * and stores one when there is none.
 */
#include "transport/ClientIdentity.h"

#include <locale.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/CoreFoundation.h"
#include "platform/Gestalt.h"

namespace dorvel {
namespace kolvan {

namespace {

const int kMajor = 4;
const int kMinor = 2;
const int kBuild = 21;

const char kMachineIdKey[] = "machineID";
const char kFallbackMachineId[] = "ABCDEF00-1111-2222-3333-444444444444";

// Changes A to Z alone, so neither the process locale nor the bytes of UTF-8 characters affect the
// result.
std::string AsciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// A stored value as the id, or the fallback text when it is no string or longer
// than 63 bytes of UTF-8.
std::string IdFrom(CFPropertyListRef value) {
    // Room for 63 bytes and the closing zero; a UUID text needs 36. A longer string makes the call
    // fail, which leads to the fallback.
    char buffer[64];
    if (CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer,
                           kCFStringEncodingUTF8))
        return buffer;
    return kFallbackMachineId;
}

}  // namespace

std::string GetClientBuildDate() { return "201410131"; }

std::string GetClientVersion() {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d", kMajor, kMinor, kBuild);
    return buffer;
}

std::string GetClientName() {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Kolvan Tamber V %d.%d.%d", kMajor, kMinor, kBuild);
    return buffer;
}

std::string detail::OSDisplayStringFor(const dorvel::platform::SystemInfo* info) {
    if (!info || info->name.empty()) return dorvel::platform::BuildSystemName();
    // Empty parts are left out with their separators: name "Linux", release "6.1" and no machine
    // give "Linux 6.1".
    std::string text = info->name;
    if (!info->release.empty()) text += " " + info->release;
    if (!info->machine.empty()) text += " (" + info->machine + ")";
    return text;
}

std::string GetOSDisplayString() {
    dorvel::platform::SystemInfo info;
    bool known = dorvel::platform::GetSystemInfo(info);
    return detail::OSDisplayStringFor(known ? &info : nullptr);
}

std::string GetLibVersion() {
    std::string text = GetClientName();
    text += " / ";
    text += GetOSDisplayString();
    return text;
}

std::string GetOSPlatform() {
    dorvel::platform::SystemInfo info;
    if (dorvel::platform::GetSystemInfo(info) && !info.name.empty()) return AsciiLower(info.name);
    return AsciiLower(dorvel::platform::BuildSystemName());
}

std::string GetOSMachine() {
    dorvel::platform::SystemInfo info;
    if (dorvel::platform::GetSystemInfo(info) && !info.machine.empty()) return info.machine;
    return dorvel::platform::BuildMachine();
}

std::string SysErrText(int errnum) {
    // The texts of the "C" locale, whatever locale the process runs in.
    static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (c) return strerror_l(errnum, c);
    // This is the GNU strerror_r, which returns the text and may leave buffer unused, so the
    // returned pointer is what counts.
    char buffer[256];
    return strerror_r(errnum, buffer, sizeof buffer);
}

std::string GetMachineId() {
    // Calls of this process agree on one new id; other processes see it once it
    // is written out.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);

    // Objects from Create and Copy calls belong to this function, so domain, key, value and stored
    // each need a CFRelease.
    CFStringRef domain = CFStringCreateWithCString(nullptr, kFrameworkBundleId, kCFStringEncodingUTF8);
    CFStringRef key = CFStringCreateWithCString(nullptr, kMachineIdKey, kCFStringEncodingUTF8);
    std::string id;
    // Reading, synchronizing and writing must name the same domain, user and host, or a stored id
    // would not be found again.
    CFPropertyListRef value =
        CFPreferencesCopyValue(key, domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    if (!value) {
        // Another process may have stored one since this process last looked.
        CFPreferencesSynchronize(domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
        value = CFPreferencesCopyValue(key, domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    }
    if (value) {
        id = IdFrom(value);
        CFRelease(value);
    } else {
        uuid_t uuid;
        // A UUID text has 36 characters; the last byte holds the closing zero.
        char text[37];
        uuid_generate(uuid);
        uuid_unparse(uuid, text);
        id = text;
        CFStringRef stored = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
        CFPreferencesSetValue(key, stored, domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
        // Setting the value changes the preferences as this process sees them; synchronizing
        // writes them out for others.
        CFPreferencesSynchronize(domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
        CFRelease(stored);
    }
    CFRelease(key);
    CFRelease(domain);
    return id;
}

}  // namespace kolvan
}  // namespace dorvel
