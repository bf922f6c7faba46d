// The objects behind the Core Foundation references, shared by the files of the
// stand-in (objects, property lists, preferences, bundles). Not for use outside
// platform/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CoreFoundation.h"
#include "platform/Utf8.h"

namespace dorvel {
namespace platform {
namespace cf {

enum : CFTypeID {
    kStringType = 7,
    kNumberType = 22,
    kBooleanType = 21,
    kArrayType = 19,
    kBundleType = 31,
    kURLType = 29,
    kRawType = 1001,  // a property-list element kept as read (dates, data, dictionaries)
};

}  // namespace cf
}  // namespace platform
}  // namespace dorvel

// Every reference handed out points at the kvCFObject part of one of these.
// Immortal objects (constants, bundles) ignore retain and release.
struct kvCFObject {
    constexpr explicit kvCFObject(CFTypeID type, bool immortal = false)
        : type_(type), immortal_(immortal) {}
    virtual ~kvCFObject() = default;
    kvCFObject(const kvCFObject&) = delete;
    kvCFObject& operator=(const kvCFObject&) = delete;

    std::atomic<CFIndex> refs_{1};
    const CFTypeID type_;
    const bool immortal_;
};

struct kvCFString : kvCFObject {
    // Takes a copy of the UTF-8 text; length in UTF-16 code units.
    kvCFString(std::string_view utf8, CFIndex length, bool immortal = false)
        : kvCFObject(dorvel::platform::cf::kStringType, immortal), own_(new char[utf8.size() + 1]),
          utf8_(own_, utf8.size()), length_(length) {
        std::memcpy(own_, utf8.data(), utf8.size());
        own_[utf8.size()] = '\0';
    }
    // The constants defined in code: ASCII text that lives as long as the process.
    constexpr explicit kvCFString(std::string_view ascii)
        : kvCFObject(dorvel::platform::cf::kStringType, true), utf8_(ascii),
          length_(CFIndex(ascii.size())) {}
    ~kvCFString() override { delete[] own_; }
    char* const own_ = nullptr;
    const std::string_view utf8_;  // UTF-8, NUL-terminated
    const CFIndex length_;         // UTF-16 code units
};

struct kvCFNumber : kvCFObject {
    kvCFNumber() : kvCFObject(dorvel::platform::cf::kNumberType) {}
    CFNumberType declared_ = kCFNumberSInt64Type;
    bool float_ = false;
    int64_t int_ = 0;
    double double_ = 0;
};

struct kvCFBoolean : kvCFObject {
    constexpr explicit kvCFBoolean(bool value)
        : kvCFObject(dorvel::platform::cf::kBooleanType, true), value_(value) {}
    const bool value_;
};

struct kvCFArray : kvCFObject {
    kvCFArray(const CFArrayCallBacks* callBacks, bool isMutable)
        : kvCFObject(dorvel::platform::cf::kArrayType), mutable_(isMutable) {
        if (callBacks) {
            retain_ = callBacks->retain;
            release_ = callBacks->release;
        }
    }
    ~kvCFArray() override {
        if (release_)
            for (const void* v : values_) release_(kCFAllocatorDefault, v);
    }
    void Append(const void* value) {
        values_.push_back(retain_ ? retain_(kCFAllocatorDefault, value) : value);
    }
    std::vector<const void*> values_;
    CFArrayRetainCallBack retain_ = nullptr;
    CFArrayReleaseCallBack release_ = nullptr;
    const bool mutable_;
};

struct kvCFRaw : kvCFObject {
    explicit kvCFRaw(std::string xml)
        : kvCFObject(dorvel::platform::cf::kRawType), xml_(std::move(xml)) {}
    const std::string xml_;
};

namespace dorvel {
namespace platform {
namespace cf {

inline const kvCFObject* Obj(CFTypeRef ref) { return static_cast<const kvCFObject*>(ref); }

template <class T>
const T* As(CFTypeRef ref, CFTypeID type) {
    if (!ref || Obj(ref)->type_ != type) return nullptr;
    return static_cast<const T*>(Obj(ref));
}

template <class T>
CFTypeRef Ref(const T* object) {
    return static_cast<const void*>(static_cast<const kvCFObject*>(object));
}

using platform::AppendUtf8;
using platform::IsUtf8;
using platform::NextCodePoint;

// A new string object (one reference) holding the UTF-8 text; an immortal one
// ignores retain and release.
CFStringRef NewString(std::string_view utf8, bool immortal = false);
// The UTF-8 text of a string object; empty for anything else.
std::string Utf8Of(CFTypeRef s);
bool IsString(CFTypeRef s);

// The array callbacks of kCFTypeArrayCallBacks: arrays made with them hold
// objects.
bool HoldsObjects(const kvCFArray* array);

}  // namespace cf
}  // namespace platform
}  // namespace dorvel

// A file URL: an absolute path, or a relative one with the folder it was made
// in (base_) against which it resolves.
struct kvCFURL : kvCFObject {
    kvCFURL(std::string path, std::string base, bool directory)
        : kvCFObject(dorvel::platform::cf::kURLType), path_(std::move(path)),
          base_(std::move(base)), directory_(directory) {}
    const std::string path_;
    const std::string base_;
    const bool directory_;
};

#include <map>

namespace dorvel {
namespace platform {
namespace cf {

// --- property-list files ------------------------------------------------------

using ValueMap = std::map<std::string, CFTypeRef>;  // every value retained

void ReleaseAll(ValueMap& m);
// Stores value (taking its reference) under key, releasing the value it replaces.
void Put(ValueMap& m, const std::string& key, CFTypeRef value);

enum class ReadResult { kOk, kMissing, kFailed };

// The whole content of a file.
ReadResult ReadFileBytes(const std::string& path, std::string& data);

// The dictionary at the top of an XML property list. Elements that are not
// strings, numbers, Booleans or arrays are kept as they stand. Content that is
// no property list reads as empty.
ReadResult ReadPlistFile(const std::string& path, ValueMap& out);
// Writes the dictionary to a temporary file beside path (its folders created,
// mode 0700), flushed to disk, then renamed over path.
bool WritePlistFile(const std::string& path, const ValueMap& values);
// Whether the value can be written: strings, numbers, Booleans, kept elements and
// arrays of objects of these.
bool IsPropertyList(CFTypeRef value);

}  // namespace cf
}  // namespace platform
}  // namespace dorvel
