// A recording layer over the framework's C interface for the application's
// widget tests. The test program defines the entry points below itself, so
// the application's calls reach these first; each records its name and its
// text argument and then calls the framework's own function (found with
// dlsym(RTLD_NEXT)). A getter may be given a fixed answer for a test ("canned")
// in place of the framework's, also none at all (a null string or array); a
// setter or a starter a fixed result code.
//
// Main thread: the application calls these only there.
//
// Include in exactly one file of a test program.
#pragma once

#include <dlfcn.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "macosx/kvInterface.h"

namespace kvtest {

struct InterfaceCall {
    std::string name;
    std::string arg;  // the text or Boolean argument ("1"/"0"); empty without one
};

class RecordingInterface {
public:
    static RecordingInterface& Get() {
        static RecordingInterface recorder;
        return recorder;
    }
    void Clear() { calls.clear(); }
    // The calls of one entry point, their arguments in order.
    std::vector<std::string> Args(const std::string& name) const {
        std::vector<std::string> out;
        for (const InterfaceCall& c : calls)
            if (c.name == name) out.push_back(c.arg);
        return out;
    }
    size_t Count(const std::string& name) const { return Args(name).size(); }
    // Names of the calls, in order, of those whose name begins with prefix.
    std::vector<std::string> Names(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const InterfaceCall& c : calls)
            if (c.name.rfind(prefix, 0) == 0) out.push_back(c.name);
        return out;
    }
    // A getter's fixed answer (lines of text for the array getters), or, with
    // nullopt, no answer.
    void Can(const std::string& name, std::optional<std::string> value) { canned[name] = std::move(value); }
    void Uncan(const std::string& name) { canned.erase(name); }
    void UncanAll() { canned.clear(); }

    std::vector<InterfaceCall> calls;
    std::map<std::string, std::optional<std::string>> canned;
};

// Canned answers undone at the end of a test.
struct ScopedCan {
    ScopedCan(const std::string& name, std::optional<std::string> value) : name_(name) {
        RecordingInterface::Get().Can(name, std::move(value));
    }
    ScopedCan(const std::string& name, const char* value)
        : ScopedCan(name, value ? std::optional<std::string>(value) : std::nullopt) {}
    ~ScopedCan() { RecordingInterface::Get().Uncan(name_); }
    ScopedCan(const ScopedCan&) = delete;
    ScopedCan& operator=(const ScopedCan&) = delete;

private:
    std::string name_;
};

namespace recording {

inline std::string Text(CFStringRef s) {
    if (!s) return "<null>";
    const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    return p ? p : "";
}

inline void Record(const char* name, const std::string& arg = std::string()) {
    RecordingInterface::Get().calls.push_back({name, arg});
}

inline const std::optional<std::string>* Canned(const char* name) {
    auto& canned = RecordingInterface::Get().canned;
    auto it = canned.find(name);
    return it == canned.end() ? nullptr : &it->second;
}

inline CFStringRef NewString(const std::string& text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

inline CFArrayRef NewArray(const std::string& lines) {
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        CFStringRef s = NewString(lines.substr(start, end - start));
        CFArrayAppendValue(array, s);
        CFRelease(s);
        start = end + 1;
    }
    return array;
}

template <typename F>
F Real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace recording
}  // namespace kvtest

// A canned setter answers its number and stores nothing.
#define KVTEST_SETTER_TEXT(name)                                                        \
    extern "C" int32_t name(__kvInstance* h, CFStringRef s) {                           \
        kvtest::recording::Record(#name, kvtest::recording::Text(s));                   \
        if (auto* v = kvtest::recording::Canned(#name)) return int32_t(std::stoi(v->value_or("0"))); \
        static auto real = kvtest::recording::Real<int32_t (*)(__kvInstance*, CFStringRef)>(#name); \
        return real(h, s);                                                              \
    }
#define KVTEST_SETTER_BOOL(name)                                                     \
    extern "C" int32_t name(__kvInstance* h, Boolean b) {                            \
        kvtest::recording::Record(#name, b ? "1" : "0");                             \
        if (auto* v = kvtest::recording::Canned(#name)) return int32_t(std::stoi(v->value_or("0"))); \
        static auto real = kvtest::recording::Real<int32_t (*)(__kvInstance*, Boolean)>(#name); \
        return real(h, b);                                                           \
    }
// A canned starter answers its number without starting anything.
#define KVTEST_STARTER(name)                                                                       \
    extern "C" int32_t name(__kvInstance* h) {                                                     \
        kvtest::recording::Record(#name);                                                          \
        if (auto* v = kvtest::recording::Canned(#name)) return int32_t(std::stoi(v->value_or("0"))); \
        static auto real = kvtest::recording::Real<int32_t (*)(__kvInstance*)>(#name);             \
        return real(h);                                                                            \
    }
#define KVTEST_GETTER_TEXT(name)                                                                \
    extern "C" CFStringRef name(__kvInstance* h) {                                              \
        kvtest::recording::Record(#name);                                                       \
        if (auto* v = kvtest::recording::Canned(#name)) return *v ? kvtest::recording::NewString(**v) : nullptr; \
        static auto real = kvtest::recording::Real<CFStringRef (*)(__kvInstance*)>(#name);      \
        return real(h);                                                                         \
    }
#define KVTEST_GETTER_ARRAY(name)                                                              \
    extern "C" CFArrayRef name(__kvInstance* h) {                                              \
        kvtest::recording::Record(#name);                                                      \
        if (auto* v = kvtest::recording::Canned(#name)) return *v ? kvtest::recording::NewArray(**v) : nullptr; \
        static auto real = kvtest::recording::Real<CFArrayRef (*)(__kvInstance*)>(#name);      \
        return real(h);                                                                        \
    }

#define KVTEST_GETTER_BOOL(name)                                                                  \
    extern "C" Boolean name(__kvInstance* h) {                                                    \
        kvtest::recording::Record(#name);                                                         \
        if (auto* v = kvtest::recording::Canned(#name)) return Boolean(v->value_or("0") == "1");  \
        static auto real = kvtest::recording::Real<Boolean (*)(__kvInstance*)>(#name);           \
        return real(h);                                                                           \
    }

KVTEST_SETTER_TEXT(kvSetTrustCenter)
KVTEST_SETTER_TEXT(kvSetInputDirectory)
KVTEST_SETTER_TEXT(kvSetOutputDirectory)
KVTEST_SETTER_TEXT(kvSetWorkDirectory)
KVTEST_SETTER_TEXT(kvSetZsrDownFilter)
KVTEST_SETTER_TEXT(kvSetAsasLogin)
KVTEST_SETTER_BOOL(kvSetWithArchive)
KVTEST_SETTER_BOOL(kvSetDebug)
KVTEST_STARTER(kvAuto)
KVTEST_STARTER(kvRead)
KVTEST_STARTER(kvCheck)
KVTEST_STARTER(kvAnonymize)
KVTEST_STARTER(kvSend)
KVTEST_STARTER(kvWrite)
KVTEST_STARTER(kvCancel)
KVTEST_GETTER_TEXT(kvGetTrustCenter)
KVTEST_GETTER_TEXT(kvGetEsr)
KVTEST_GETTER_TEXT(kvGetTcTel)
KVTEST_GETTER_TEXT(kvGetVcLog)
KVTEST_GETTER_TEXT(kvGetWorkDirectory)
KVTEST_GETTER_TEXT(kvGetInputDirectory)
KVTEST_GETTER_TEXT(kvGetOutputDirectory)
KVTEST_GETTER_TEXT(kvGetZsrDownFilter)
KVTEST_GETTER_BOOL(kvGetWithArchive)
KVTEST_GETTER_TEXT(kvGetAsasLogin)
KVTEST_GETTER_ARRAY(kvGetTrustCenters)
KVTEST_GETTER_TEXT(kvGetAsasProblem)
// kvGetAsasLogins and kvGetAsasVersion are not recorded: the application asks
// them on threads of their own (the panels take their answers from "hinInfo").
