// Small helpers for tests of the Core Foundation stand-in.
#pragma once

#include <string>

#include "platform/CoreFoundation.h"

namespace kvtest {

// Owns one reference.
struct CF {
    explicit CF(CFTypeRef r = nullptr) : ref(r) {}
    ~CF() { CFRelease(ref); }
    CF(const CF&) = delete;
    CF& operator=(const CF&) = delete;
    CFTypeRef ref;
    CFStringRef str() const { return static_cast<CFStringRef>(ref); }
};

inline CFStringRef Str(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// The UTF-8 text of a string object, "<none>" when it does not convert.
inline std::string Text(CFTypeRef s) {
    char buf[1024];
    return CFStringGetCString(static_cast<CFStringRef>(s), buf, sizeof buf, kCFStringEncodingUTF8)
               ? std::string(buf)
               : std::string("<none>");
}

}  // namespace kvtest
