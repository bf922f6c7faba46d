// Preferences: one property-list file per domain and scope, held in the process
// and merged into the file on synchronise. A synchronise writes the file only
// when what was set since the last one changes what the file holds: setting a
// value that the file has already costs no write.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/CFInternal.h"
#include "platform/CoreFoundation.h"
#include "platform/Folders.h"

using namespace dorvel::platform::cf;

namespace {
// Caches each preferences file in a Store and serves reads and changes from memory. The public
// functions turn application, user and host into a path, then call CopyValue, SetValue or
// Synchronize; an empty path means there is no file for that combination and ends the call. A
// change goes into both maps of the Store: values, which reads use, and pending, which Synchronize
// replays onto a fresh read of the file. One mutex guards all the stores and is also held during
// file access.
constinit kvCFString gAnyUser("kCFPreferencesAnyUser");
constinit kvCFString gCurrentUser("kCFPreferencesCurrentUser");
constinit kvCFString gAnyHost("kCFPreferencesAnyHost");
constinit kvCFString gCurrentHost("kCFPreferencesCurrentHost");
}  // namespace

constinit const CFStringRef kCFPreferencesAnyUser = &gAnyUser;
constinit const CFStringRef kCFPreferencesCurrentUser = &gCurrentUser;
constinit const CFStringRef kCFPreferencesAnyHost = &gAnyHost;
constinit const CFStringRef kCFPreferencesCurrentHost = &gCurrentHost;

namespace {

// One property-list file as the process sees it.
struct Store {
    Store() = default;
    // The maps hold raw references that the destructor releases, so a copied Store would release
    // them twice.
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        ReleaseAll(values);
        ReleaseAll(pending);
    }
    bool loaded = false;
    ValueMap values;   // what the process sees
    // The null entries matter: without them a synchronise could not tell a removed key from one
    // that was not touched.
    ValueMap pending;  // set since the last synchronise; null = removed
};

std::mutex& PrefsMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, Store>& Stores() {
    // Use only with the mutex held. Adding a path leaves references to other stores valid, as
    // std::map does not move its elements.
    static std::map<std::string, Store> stores;
    return stores;
}

bool SameString(CFStringRef a, CFStringRef b) {
    // Checking one type is enough, because CFEqual refuses objects of different types. The scope
    // names match by text, not by address.
    return a && b && CFGetTypeID(a) == kStringType && CFEqual(a, b);
}

// Keeps a name usable as one file-name component.
std::string FileComponent(const std::string& name) {
    std::string out;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        out += ok ? c : '_';
    }
    // "my/app" has become "my_app" by now. The extra '_' turns ".." into "_..", so a name cannot
    // mean a parent folder or a hidden file, and an empty name becomes "_".
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
}

std::string ConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative value is passed over in favour of the home folder. An empty result means there is
    // no place for preferences.
    if (xdg && xdg[0] == '/') return xdg;
    std::string home = dorvel::platform::HomeFolder();
    if (!home.empty() && home[0] == '/') return home + "/.config";
    return std::string();
}

// Must be called with the mutex held.
Store& StoreFor(const std::string& path) {
    Store& s = Stores()[path];
    // The file is read on first use of the path; later changes by other processes show only after
    // Synchronize.
    if (!s.loaded) {
        ReadPlistFile(path, s.values);
        s.loaded = true;
    }
    return s;
}

std::string HostName() {
    char name[256] = {0};
    // The call gets one byte less than the buffer, so the zero at the end stays.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
    return name;
}

std::string PathFor(CFStringRef applicationID, CFStringRef user, CFStringRef host) {
    // Null or a non-string gives empty text here, and so an empty path.
    std::string domain = Utf8Of(applicationID);
    if (domain.empty()) return std::string();
    return dorvel::platform::PreferencesFilePath(domain, user, host);
}

CFTypeRef CopyValue(const std::string& path, CFStringRef key) {
    if (path.empty() || CFGetTypeID(key) != kStringType) return nullptr;
    std::lock_guard<std::mutex> lock(PrefsMutex());
    Store& s = StoreFor(path);
    auto it = s.values.find(Utf8Of(key));
    // Retained while the lock is held, since another thread could replace the value and release it
    // right after. The caller must release the result.
    return it == s.values.end() ? nullptr : CFRetain(it->second);
}

void SetValue(const std::string& path, CFStringRef key, CFTypeRef value) {
    if (path.empty() || CFGetTypeID(key) != kStringType) return;
    // A null value passes, as it asks for removal; a value that cannot be written is dropped
    // before it reaches either map.
    if (value && !IsPropertyList(value)) return;
    // Keep an immutable copy so that later changes of the caller's array stay out.
    CFTypeRef held = value && CFGetTypeID(value) == kArrayType &&
                             As<kvCFArray>(value, kArrayType)->mutable_
                         ? CFArrayCreateCopy(nullptr, static_cast<CFArrayRef>(value))
                         : CFRetain(value);
    std::lock_guard<std::mutex> lock(PrefsMutex());
    Store& s = StoreFor(path);
    std::string k = Utf8Of(key);
    if (held) {
        // Each map needs a reference of its own: values gets this extra one, pending takes over
        // held below.
        Put(s.values, k, CFRetain(held));
    } else {
        auto it = s.values.find(k);
        if (it != s.values.end()) {
            CFRelease(it->second);
            s.values.erase(it);
        }
    }
    // A removal is recorded even if values lacked the key, because the file may have gained it
    // since it was read.
    Put(s.pending, k, held);
}

// True when the two values would be kept in the file alike: the same type and
// value (an integer and a real number of the same value are not alike).
bool SameStoredValue(CFTypeRef a, CFTypeRef b) {
    if (a == b) return true;
    if (!a || !b || CFGetTypeID(a) != CFGetTypeID(b)) return false;
    switch (CFGetTypeID(a)) {
        case kBooleanType:
            // Compared by value, as CFEqual knows Booleans only by address.
            return CFBooleanGetValue(static_cast<CFBooleanRef>(a)) ==
                   CFBooleanGetValue(static_cast<CFBooleanRef>(b));
        case kNumberType:
            // CFEqual takes 1 and 1.0 as equal, so the kind of number is compared as well.
            return As<kvCFNumber>(a, kNumberType)->float_ == As<kvCFNumber>(b, kNumberType)->float_ &&
                   CFEqual(a, b);
        case kArrayType: {
            const auto x = static_cast<CFArrayRef>(a), y = static_cast<CFArrayRef>(b);
            if (CFArrayGetCount(x) != CFArrayGetCount(y)) return false;
            // Elements go through this function rather than CFEqual, so that [1] and [1.0] count
            // as different.
            for (CFIndex i = 0; i < CFArrayGetCount(x); ++i)
                if (!SameStoredValue(CFArrayGetValueAtIndex(x, i), CFArrayGetValueAtIndex(y, i))) return false;
            return true;
        }
        default:
            return CFEqual(a, b) != 0;
    }
}

Boolean Synchronize(const std::string& path) {
    if (path.empty()) return false;
    std::lock_guard<std::mutex> lock(PrefsMutex());
    Store& s = StoreFor(path);
    ValueMap merged;
    // A file that exists but cannot be read ends the call before it could be overwritten, with
    // pending kept for a later try. A missing file is no failure: merged starts empty.
    if (ReadPlistFile(path, merged) == ReadResult::kFailed) {
        ReleaseAll(merged);
        return false;
    }
    bool changed = false;
    for (const auto& kv : s.pending) {
        auto it = merged.find(kv.first);
        const bool held = it != merged.end();
        // With 5 pending, a file holding 5 needs no write, while one holding 6, 5.0 or nothing
        // does. A removal needs a write only if the file has the key.
        if (kv.second ? !held || !SameStoredValue(it->second, kv.second) : held) changed = true;
        if (held) {
            CFRelease(it->second);
            merged.erase(it);
        }
        // The extra reference leaves pending intact in case the write fails.
        if (kv.second) merged.emplace(kv.first, CFRetain(kv.second));
    }
    // On failure both maps of the store stay as they were, so the next call tries the same changes
    // again.
    if (changed && !WritePlistFile(path, merged)) {
        ReleaseAll(merged);
        return false;
    }
    ReleaseAll(s.pending);
    ReleaseAll(s.values);
    // Done even when nothing was written, so that reads now see what other processes have put into
    // the file.
    s.values.swap(merged);
    return true;
}

}  // namespace

std::string dorvel::platform::PreferencesFilePath(const std::string& applicationID,
                                                  CFStringRef userName, CFStringRef hostName) {
    if (applicationID.empty()) return std::string();
    std::string base = ConfigHome();
    if (base.empty()) return std::string();
    base += "/kolvan/";
    // For "ch.dorvel.app" this gives "kolvan/ch.dorvel.app.plist" below the configuration folder;
    // the other scope, on host "studio", gives "kolvan/ByHost/ch.dorvel.app.studio.plist". Other
    // pairs of user and host have no file.
    if (SameString(userName, kCFPreferencesCurrentUser) && SameString(hostName, kCFPreferencesAnyHost))
        return base + FileComponent(applicationID) + ".plist";
    if (SameString(userName, kCFPreferencesAnyUser) && SameString(hostName, kCFPreferencesCurrentHost))
        return base + "ByHost/" + FileComponent(applicationID) + "." + FileComponent(HostName()) +
               ".plist";
    return std::string();
}

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
    // The App functions fix the scope to current user and any host, so they share a Store with the
    // longer forms called with that scope.
    return CopyValue(PathFor(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost), key);
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
    SetValue(PathFor(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost), key, value);
}

Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
    return Synchronize(PathFor(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
}

Boolean CFPreferencesGetAppBooleanValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat) {
    CFTypeRef v = CFPreferencesCopyAppValue(key, applicationID);
    bool valid = false, result = false;
    // For a missing key v is null: its type is 0, neither branch runs, and the release below does
    // nothing.
    if (CFGetTypeID(v) == kBooleanType) {
        valid = true;
        result = CFBooleanGetValue(static_cast<CFBooleanRef>(v));
    } else if (CFGetTypeID(v) == kNumberType) {
        int64_t i = 0;
        double d = 0;
        valid = true;
        // Zero is false, other numbers are true. 0.5 has no exact integer, so the double is
        // fetched and compared; the comma makes sure d is filled before it is read.
        result = CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &i)
                     ? i != 0
                     : (CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d), d != 0);
    }
    CFRelease(v);
    if (keyExistsAndHasValidFormat) *keyExistsAndHasValidFormat = valid;
    return result;
}

CFIndex CFPreferencesGetAppIntegerValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat) {
    CFTypeRef v = CFPreferencesCopyAppValue(key, applicationID);
    bool valid = false;
    CFIndex result = 0;
    if (CFGetTypeID(v) == kNumberType) {
        int64_t i = 0;
        // The conversion must be exact: 3.0 gives 3, while 3.5 is reported as invalid with result
        // 0. Booleans are not accepted as integers.
        valid = CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &i);
        if (valid) result = CFIndex(i);
    }
    CFRelease(v);
    if (keyExistsAndHasValidFormat) *keyExistsAndHasValidFormat = valid;
    return result;
}

CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID,
                                         CFStringRef userName, CFStringRef hostName) {
    return CopyValue(PathFor(applicationID, userName, hostName), key);
}

void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID,
                           CFStringRef userName, CFStringRef hostName) {
    SetValue(PathFor(applicationID, userName, hostName), key, value);
}

Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName,
                                 CFStringRef hostName) {
    // False for a scope without a file, and when reading or writing fails.
    return Synchronize(PathFor(applicationID, userName, hostName));
}
