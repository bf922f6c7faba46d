// Inside the engine: one reference to a platform (Core Foundation) object,
// released when the holder goes.
#pragma once

#include "platform/CoreFoundation.h"

namespace dorvel {
namespace kolvan {

class CFRef {
public:
    explicit CFRef(CFTypeRef ref) : ref_(ref) {}
    ~CFRef() { CFRelease(ref_); }
    CFRef(const CFRef&) = delete;
    CFRef& operator=(const CFRef&) = delete;

    CFTypeRef get() const { return ref_; }
    template <typename T>
    T as() const {
        return static_cast<T>(ref_);
    }

private:
    CFTypeRef ref_;
};

// A new platform string of the UTF-8 text; null when the bytes are not UTF-8.
inline CFStringRef CFStringFromUTF8(const std::string& text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

}  // namespace kolvan
}  // namespace dorvel
