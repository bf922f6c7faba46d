/*
 * Implements three interchangeable stores of named settings. The preferences store turns keys and
 * values into Core Foundation objects and hands them to the system, so a Set stays pending until
 * Save synchronises. The INI store works on a map in memory: its constructor fills the map through
 * Load, Load feeds each parsed line through the same Set that callers use, and Save rewrites the
 * whole file from the map. In both, a getter reports a missing key by an exception rather than by
 * a default, while the dummy store answers with fixed values and throws nothing.
 */
#include "engine/Options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "engine/CFRef.h"
#include "engine/EngineLog.h"
#include "foundation/LogRedact.h"
#include "transport/ClientIdentity.h"

namespace dorvel {
namespace kolvan {

DORVEL_IMPLEMENT_EXCEPTION(OptionNotFoundException, ::dorvel::common::RuntimeException,
                           "Option not found exception")

namespace {

#define OPTIONS_LOG(level) KV_ULOG("options_impl", level)

// The framework's bundle identifier, made once and kept for the process.
CFStringRef ApplicationId() {
    // A function-local static is initialised once even when several threads arrive together. It is
    // deliberately not wrapped in a CFRef, since every preferences call borrows it.
    static const CFStringRef id = CFStringFromUTF8(kFrameworkBundleId);
    return id;
}

// Being noreturn, it lets the getters use the key or value right after their check without a
// further branch.
[[noreturn]] void NotFound(const std::string& key) {
    throw OptionNotFoundException("option not found", key, 0);
}

// The value is only borrowed: the caller keeps its own reference and releases it after the call.
void SetAppValue(const std::string& key, CFTypeRef value) {
    CFRef k(CFStringFromUTF8(key));
    // A key or text that is not UTF-8 has no platform string; a null value
    // would remove the key, so nothing is stored then.
    if (!k.get() || !value) return;
    CFPreferencesSetAppValue(k.as<CFStringRef>(), value, ApplicationId());
}

}  // namespace

// Tries the string's own storage first and converts through a buffer only when that is not
// available as UTF-8. A null pointer or an object of another type gives an empty text.
std::string CFStringCopyUTF8String(CFStringRef string) {
    if (!string || CFGetTypeID(string) != CFStringGetTypeID()) return std::string();
    // Null here is no error, only a sign that no direct pointer can be had. The bytes are copied
    // into the result, so it does not depend on the string's lifetime.
    if (const char* held = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return held;
    const CFIndex size =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    // The size is the worst case plus the closing NUL. When the maximum cannot be expressed, the
    // call yields -1, so size is 0 and the buffer gets one byte; the conversion then fails for
    // lack of room and the result is empty.
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 1));
    if (!CFStringGetCString(string, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8))
        return std::string();
    return std::string(buffer.data());
}

// ---------------------------------------------------------------- MacAppOptions

void MacAppOptions::Set(const std::string& key, const std::string& value) {
    // Only the log record gets the stripped text; the value stored below is the one passed in.
    OPTIONS_LOG(dorvel::log::kDebug) << "MacOptions::Set: " << key << ":" << dorvel::common::StripUrlUserInfo(value);
    CFRef v(CFStringFromUTF8(value));
    SetAppValue(key, v.get());
}

void MacAppOptions::Set(const std::string& key, int value) {
    OPTIONS_LOG(dorvel::log::kDebug) << "MacOptions::Set: " << key << ":" << value;
    // CFNumberCreate reads through the pointer, so the variable must have exactly the width that
    // kCFNumberSInt32Type names.
    int32_t number = value;
    CFRef v(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &number));
    SetAppValue(key, v.get());
}

void MacAppOptions::Set(const std::string& key, bool value) {
    OPTIONS_LOG(dorvel::log::kDebug) << "MacOptions::Set: " << key << ":" << (value ? 1 : 0);
    // The two Boolean objects are constants of the framework, so there is no reference to hold or
    // release here.
    SetAppValue(key, value ? kCFBooleanTrue : kCFBooleanFalse);
}

std::string MacAppOptions::GetString(const std::string& key) {
    OPTIONS_LOG(dorvel::log::kDebug) << "MacOptions::Get (string): " << key;
    CFRef k(CFStringFromUTF8(key));
    if (!k.get()) NotFound(key);
    // A Copy function hands over a reference, which the CFRef takes; the text is copied out before
    // it goes.
    CFRef value(CFPreferencesCopyAppValue(k.as<CFStringRef>(), ApplicationId()));
    // A value of another type (a number or Boolean stored from outside) counts
    // as missing: every caller then takes its default.
    if (!value.get() || CFGetTypeID(value.get()) != CFStringGetTypeID()) NotFound(key);
    return CFStringCopyUTF8String(value.as<CFStringRef>());
}

int MacAppOptions::GetInt(const std::string& key) {
    OPTIONS_LOG(dorvel::log::kDebug) << "MacOptions::Get (int): " << key;
    CFRef k(CFStringFromUTF8(key));
    if (!k.get()) NotFound(key);
    // The flag is what tells a stored 0 from a missing or unusable value, as the call returns 0 in
    // both cases.
    Boolean valid = false;
    const CFIndex value = CFPreferencesGetAppIntegerValue(k.as<CFStringRef>(), ApplicationId(), &valid);
    if (!valid) NotFound(key);
    // A number beyond the 32 bits of an option would wrap into another value
    // (another trust centre's number, say).
    if (value < INT_MIN || value > INT_MAX) throw OptionNotFoundException("option is unparsable", key, 0);
    // The range check makes this cast exact; without it 4294967297 would come back as 1.
    return static_cast<int>(value);
}

bool MacAppOptions::GetBool(const std::string& key) {
    OPTIONS_LOG(dorvel::log::kDebug) << "MacOptions::Get (bool): " << key;
    CFRef k(CFStringFromUTF8(key));
    if (!k.get()) NotFound(key);
    // As for integers, false alone is ambiguous, so the flag decides whether the key counts as
    // missing.
    Boolean valid = false;
    const Boolean value = CFPreferencesGetAppBooleanValue(k.as<CFStringRef>(), ApplicationId(), &valid);
    if (!valid) NotFound(key);
    return value != 0;
}

void MacAppOptions::Load() {
    OPTIONS_LOG(dorvel::log::kDebug) << "MacOptions::Load: ";
    // Synchronising works in both directions: changes still pending are written out as well as
    // newer ones read in. The result is not passed on.
    CFPreferencesAppSynchronize(ApplicationId());
}

bool MacAppOptions::Save() {
    OPTIONS_LOG(dorvel::log::kDebug) << "MacOptions::Save: ";
    return CFPreferencesAppSynchronize(ApplicationId()) != 0;
}

// ---------------------------------------------------------------- IniOptions

const std::string IniOptions::notFound;

namespace {
const char kGlobals[] = "globals";
// The longest line accepted, without its line feed; the read buffer has one byte more for the NUL.
constexpr std::streamsize kMaxLine = 1023;
}  // namespace

IniOptions::IniOptions(const dorvel::common::Path& file) : file_(file) { Load(); }

void IniOptions::Set(const std::string& key, const std::string& value) {
    OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Set: " << key << ":" << value;
    // Replaces an earlier value in memory only; the file changes at the next Save.
    sections_[kGlobals][key] = value;
}

void IniOptions::Set(const std::string& key, int value) {
    OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Set: " << key << ":" << value;
    sections_[kGlobals][key] = std::to_string(value);
}

void IniOptions::Set(const std::string& key, bool value) {
    OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Set: " << key << ":" << (value ? 1 : 0);
    // Stored as the text 1 or 0, the form that GetBool reads back through GetInt.
    Set(key, value ? 1 : 0);
}

// The reference points into the map or at notFound, so no text is copied, but a later Set of the
// same key changes what it shows.
const std::string& IniOptions::Get(const std::string& section, const std::string& key) const {
    auto s = sections_.find(section);
    if (s == sections_.end()) return notFound;
    auto v = s->second.find(key);
    return v == s->second.end() ? notFound : v->second;
}

std::string IniOptions::GetString(const std::string& key) {
    OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Get (string): " << key;
    const std::string& value = Get(kGlobals, key);
    if (value == notFound) NotFound(key);  // an empty value counts as missing
    return value;
}

int IniOptions::GetInt(const std::string& key) {
    OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Get (int): " << key;
    const std::string& value = Get(kGlobals, key);
    if (value == notFound) NotFound(key);
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise spoil a good number.
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    // A value that is present but has no leading number, or one outside int, gives 0 and not an
    // exception: "abc" and "3000000000" both give 0. Trailing text is ignored, so "12abc" gives
    // 12.
    if (end == value.c_str() || errno == ERANGE || number < INT_MIN || number > INT_MAX) return 0;
    return static_cast<int>(number);
}

bool IniOptions::GetBool(const std::string& key) {
    OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Get (bool): " << key;
    // Only numbers count: "2" is true, while "true" has no digits and so reads as false. A missing
    // key throws from GetInt.
    return GetInt(key) != 0;
}

// Keys absent from the file keep their present value, keys in it overwrite even values not yet
// saved, and of duplicates the last one wins. If reading stops early, the lines already taken stay
// in force.
void IniOptions::Load() {
    try {
        // Cleared so that a failed opening is not reported with the error of some earlier call.
        errno = 0;
        std::ifstream in(file_.ToString());
        if (!in) {
            OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Load: " << SysErrText(errno ? errno : ENOENT);
            return;
        }
        std::string section;
        char buffer[kMaxLine + 1];
        while (in.good()) {
            in.getline(buffer, sizeof buffer);
            // A last line without a line feed sets only the end-of-file state, not failure, so it
            // is still parsed below. Failure with nothing extracted is the normal end; otherwise
            // the device failed or the line filled the buffer.
            if (in.fail()) {
                if (in.eof() && in.gcount() == 0) break;  // the end of the file
                if (in.bad()) {
                    OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Load: " << SysErrText(errno ? errno : EIO);
                } else {
                    OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Load: " << "line longer than 1023 characters";
                }
                break;
            }
            std::string line(buffer);
            // A comment may begin anywhere in the line, so "a=1#x" is read as "a=1".
            const size_t hash = line.find('#');
            if (hash != std::string::npos) line.erase(hash);
            if (!line.empty() && line[0] == '[') {
                const size_t close = line.find(']');
                // For "[globals]" the bracket is at 8, so 7 characters from position 1 are taken.
                // A header without a closing bracket clears the section, and the lines after it
                // are skipped until the next usable header.
                section = close == std::string::npos ? std::string() : line.substr(1, close - 1);
                continue;
            }
            const size_t equals = line.find('=');
            if (line.empty() || equals == std::string::npos || section.empty()) continue;
            // The first equals sign divides the line, so "u=a=b" gives key "u" and value "a=b";
            // blanks around it are kept. The section name is not passed on: it must merely be
            // non-empty, and a key under any header lands in "globals".
            Set(line.substr(0, equals), line.substr(equals + 1));
        }
    } catch (const std::exception& e) {
        OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Load: " << e.what();
    } catch (...) {
        OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::Load: unknown I/O error";
    }
}

bool IniOptions::Save() {
    try {
        errno = 0;
        // Opening truncates the file, so its former content, comments included, is replaced by
        // what the map holds.
        std::ofstream out(file_.ToString(), std::ios::out | std::ios::trunc);
        if (!out) {
            OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::save: " << SysErrText(errno ? errno : EIO);
            return false;
        }
        for (const auto& section : sections_) {
            out << '[' << section.first << "]\n";
            for (const auto& value : section.second) out << value.first << '=' << value.second << '\n';
            out << '\n';
        }
        // Closing flushes the buffered bytes, so a full disk may show only now; the stream must be
        // tested after this, not before.
        out.close();
        if (!out) {
            OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::save: " << SysErrText(errno ? errno : EIO);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::save: " << e.what();
    } catch (...) {
        OPTIONS_LOG(dorvel::log::kWarn) << "IniOptions::save: unknown I/O error";
    }
    return false;
}

// ---------------------------------------------------------------- DummyOptions

void DummyOptions::Set(const std::string& key, const std::string& value) {
    OPTIONS_LOG(dorvel::log::kWarn) << "DummyOptions::Set: " << key << ":" << value;
}
void DummyOptions::Set(const std::string& key, int value) {
    OPTIONS_LOG(dorvel::log::kWarn) << "DummyOptions::Set: " << key << ":" << value;
}
void DummyOptions::Set(const std::string& key, bool value) {
    OPTIONS_LOG(dorvel::log::kWarn) << "DummyOptions::Set: " << key << ":" << (value ? 1 : 0);
}
std::string DummyOptions::GetString(const std::string& key) {
    OPTIONS_LOG(dorvel::log::kWarn) << "DummyOptions::Get (string): " << key;
    // No exception is thrown for an unknown key, so a caller that waits for one to take its
    // default gets this empty text instead.
    return std::string();
}
int DummyOptions::GetInt(const std::string& key) {
    OPTIONS_LOG(dorvel::log::kWarn) << "DummyOptions::Get (int): " << key;
    return 0;
}
bool DummyOptions::GetBool(const std::string& key) {
    OPTIONS_LOG(dorvel::log::kWarn) << "DummyOptions::Get (bool): " << key;
    // Answers true for every key, even one just set to false.
    return true;
}
void DummyOptions::Load() { OPTIONS_LOG(dorvel::log::kWarn) << "DummyOptions::Load: "; }
bool DummyOptions::Save() {
    OPTIONS_LOG(dorvel::log::kWarn) << "DummyOptions::Save: ";
    return true;
}

}  // namespace kolvan
}  // namespace dorvel
