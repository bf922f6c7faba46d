/*
 * Implements reference-counted strings, numbers, Booleans and arrays, and on top of them a
 * preferences store kept in XML property-list files. Every object begins with a common header
 * holding its type and count, and the functions check that type before they use a reference. A
 * preferences call first turns application, user and host into a file path, then works on the
 * in-memory store for that path, which is read from disk on first use. Setting a value changes
 * this store and notes the change as pending; only synchronising rereads the file, applies the
 * pending changes and writes it back. One mutex guards the stores, and values in them hold their
 * own references.
 */
#include "platform/CoreFoundation.h"

#include "foundation/Utf8String.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// No type may be 0, because CFGetTypeID answers 0 for a null reference and callers rely on that to
// sort out null without a test of its own.
enum : CFTypeID {
    kStringType = 7,
    kNumberType = 22,
    kBooleanType = 21,
    kArrayType = 19,
    kRawType = 1001,  // a property-list element kept as read (dates, data, dictionaries)
};

}  // namespace

// The objects behind the references. Every reference handed out points at the
// kvCFObject part of one of these.
struct kvCFObject {
    // The constructor is constexpr so that the constants further down can be built at compile
    // time. The destructor is virtual because CFRelease deletes through this base type.
    constexpr explicit kvCFObject(CFTypeID type, bool immortal = false)
        : type_(type), immortal_(immortal) {}
    virtual ~kvCFObject() = default;
    kvCFObject(const kvCFObject&) = delete;
    kvCFObject& operator=(const kvCFObject&) = delete;

    // Starts at 1, the reference that belongs to whoever created the object.
    std::atomic<CFIndex> refs_{1};
    const CFTypeID type_;
    // When set, CFRetain and CFRelease leave refs_ untouched and the object is not deleted.
    const bool immortal_;
};

struct kvCFString : kvCFObject {
    kvCFString(std::string utf8, CFIndex length)
        : kvCFObject(kStringType), own_(std::move(utf8)), utf8_(own_), length_(length) {}
    // The constants: ASCII text that lives as long as the process.
    constexpr explicit kvCFString(std::string_view ascii)
        : kvCFObject(kStringType, true), utf8_(ascii), length_(CFIndex(ascii.size())) {}
    // Must stay declared before utf8_: members are initialised in this order, and utf8_ is a view
    // into this string. For the constants it is empty and utf8_ points at the literal instead.
    const std::string own_;
    const std::string_view utf8_;  // UTF-8, NUL-terminated
    // Counting bytes gives the right length for the constants only because they are ASCII, where a
    // byte, a character and a UTF-16 unit are the same.
    const CFIndex length_;         // UTF-16 code units
};

struct kvCFNumber : kvCFObject {
    kvCFNumber() : kvCFObject(kNumberType) {}
    // The type given at creation, reported by CFNumberGetType. It doesn't say how the value is
    // stored; float_ does.
    CFNumberType declared_ = kCFNumberSInt64Type;
    // Chooses the field that counts: double_ when true, int_ when false. The other one stays 0.
    bool float_ = false;
    int64_t int_ = 0;
    double double_ = 0;
};

struct kvCFBoolean : kvCFObject {
    constexpr explicit kvCFBoolean(bool value) : kvCFObject(kBooleanType, true), value_(value) {}
    const bool value_;
};

// Holds plain pointers and leaves ownership to the callbacks. Without callbacks nothing is
// retained or released, and the caller must keep the elements alive.
struct kvCFArray : kvCFObject {
    kvCFArray(const CFArrayCallBacks* callBacks, bool isMutable)
        : kvCFObject(kArrayType), mutable_(isMutable) {
        if (callBacks) {
            retain_ = callBacks->retain;
            release_ = callBacks->release;
        }
    }
    // Gives back what Append took, once per element, duplicates included.
    ~kvCFArray() override {
        if (release_)
            for (const void* v : values_) release_(kCFAllocatorDefault, v);
    }
    // Stores what the retain callback returns, which may differ from the value passed in. It
    // doesn't look at mutable_, since immutable arrays are filled through it too.
    void Append(const void* value) {
        values_.push_back(retain_ ? retain_(kCFAllocatorDefault, value) : value);
    }
    std::vector<const void*> values_;
    // Also serves as a mark: an array whose callback is RetainCallBack is known to hold objects of
    // this file, so its elements may be compared and inspected as such.
    CFArrayRetainCallBack retain_ = nullptr;
    CFArrayReleaseCallBack release_ = nullptr;
    const bool mutable_;
};

struct kvCFRaw : kvCFObject {
    explicit kvCFRaw(std::string xml) : kvCFObject(kRawType), xml_(std::move(xml)) {}
    const std::string xml_;
};

namespace {

// The void pointer must have been made from a kvCFObject pointer, since the cast checks nothing.
const kvCFObject* Obj(CFTypeRef ref) { return static_cast<const kvCFObject*>(ref); }

template <class T>
const T* As(CFTypeRef ref, CFTypeID type) {
    // The stored type is what makes the downcast valid. Null or another type gives null, so
    // callers need one test for both.
    if (!ref || Obj(ref)->type_ != type) return nullptr;
    return static_cast<const T*>(Obj(ref));
}

template <class T>
CFTypeRef Ref(const T* object) {
    // Goes through the base class first, so that the void pointer has the address that Obj expects
    // to cast back from.
    return static_cast<const void*>(static_cast<const kvCFObject*>(object));
}

// --- text encodings ----------------------------------------------------------

// Decodes one UTF-8 sequence at s[i]; false for anything that is not well-formed
// (overlong forms, surrogates, values above U+10FFFF, cut sequences).
bool NextCodePoint(const std::string& s, size_t& i, uint32_t& cp) {
    // Reading through unsigned char keeps bytes from 0x80 up from turning negative in the mask
    // tests below.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    int extra;
    uint32_t min;
    if (b < 0x80) {
        cp = b;
        ++i;
        return true;
    } else if ((b & 0xE0) == 0xC0) {
        cp = b & 0x1F;
        extra = 1;
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        cp = b & 0x0F;
        extra = 2;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        cp = b & 0x07;
        extra = 3;
        min = 0x10000;
    } else {
        // Reached for a stray continuation byte such as 0x80 and for lead bytes from 0xF8 up.
        return false;
    }
    if (i + size_t(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    // ED A0 80 has a correct shape but decodes to 0xD800, a surrogate half, and is refused here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += size_t(extra) + 1;
    return true;
}

// Mac Roman 0x80..0xFF.
const uint16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4,
    0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF,
    0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020,
    0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4,
    0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202,
    0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1,
    0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3,
    0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A,
    0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC,
    0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF,
    0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

bool IsKnownEncoding(CFStringEncoding e) {
    return e == kCFStringEncodingUTF8 || e == kCFStringEncodingASCII ||
           e == kCFStringEncodingISOLatin1 || e == kCFStringEncodingMacRoman;
}

// Bytes in the encoding to UTF-8; false when they are not valid there.
bool ToUtf8(const char* bytes, CFStringEncoding encoding, std::string& out) {
    std::string in(bytes);
    out.clear();
    if (encoding == kCFStringEncodingUTF8) {
        for (size_t i = 0; i < in.size();) {
            uint32_t cp;
            // Checked in full before out is set, so a failure leaves out empty.
            if (!NextCodePoint(in, i, cp)) return false;
        }
        out = in;
        return true;
    }
    for (unsigned char b : in) {
        if (b < 0x80)
            out += char(b);
        else if (encoding == kCFStringEncodingISOLatin1)
            dorvel::common::Utf8String::AppendCodePoint(out, b);
        else if (encoding == kCFStringEncodingMacRoman)
            dorvel::common::Utf8String::AppendCodePoint(out, kMacRoman[b - 0x80]);
        else
            return false;
    }
    return true;
}

// UTF-8 to the encoding; false when a character has no form there.
bool FromUtf8(const std::string& utf8, CFStringEncoding encoding, std::string& out) {
    if (encoding == kCFStringEncodingUTF8) {
        out = utf8;
        return true;
    }
    out.clear();
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        if (!NextCodePoint(utf8, i, cp)) return false;
        if (cp < 0x80) {
            out += char(cp);
        } else if (encoding == kCFStringEncodingISOLatin1 && cp <= 0xFF) {
            out += char(cp);
        } else if (encoding == kCFStringEncodingMacRoman) {
            int found = -1;
            for (int k = 0; k < 128; ++k)
                if (kMacRoman[k] == cp) found = k;
            // Mac Roman has no place for this character, so the conversion fails instead of
            // putting in a substitute.
            if (found < 0) return false;
            out += char(0x80 + found);
        } else {
            return false;
        }
    }
    return true;
}

CFIndex Utf16Length(const std::string& utf8) {
    CFIndex n = 0;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        if (!NextCodePoint(utf8, i, cp)) {
            ++i;
            // One bad byte is counted and skipped, then decoding starts afresh at the next.
            ++n;
            continue;
        }
        n += cp >= 0x10000 ? 2 : 1;
    }
    return n;
}

CFStringRef NewString(std::string utf8) {
    // Measured before the text is moved into the object, because afterwards utf8 no longer holds
    // it.
    CFIndex length = Utf16Length(utf8);
    return new kvCFString(std::move(utf8), length);
}

// Its address matters as well as its effect: CFEqual and IsPropertyList compare retain_ with it to
// recognise arrays of objects.
const void* RetainCallBack(CFAllocatorRef, const void* value) { return CFRetain(value); }
void ReleaseCallBack(CFAllocatorRef, const void* value) { CFRelease(value); }

}  // namespace

// The constants are initialised before any code runs, so that other files may use
// them during their own static initialisation.
namespace {
// constinit makes the build fail should one of these need code at start-up, which would bring back
// a dependence on initialisation order. They are immortal, so a surplus CFRelease can't delete
// static storage.
constinit kvCFBoolean gTrue(true);
constinit kvCFBoolean gFalse(false);
constinit kvCFString gAnyUser("kCFPreferencesAnyUser");
constinit kvCFString gCurrentUser("kCFPreferencesCurrentUser");
constinit kvCFString gAnyHost("kCFPreferencesAnyHost");
constinit kvCFString gCurrentHost("kCFPreferencesCurrentHost");
}  // namespace

constinit const CFBooleanRef kCFBooleanTrue = &gTrue;
constinit const CFBooleanRef kCFBooleanFalse = &gFalse;
// Arrays made with these callbacks own a reference to each element.
constinit const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainCallBack, ReleaseCallBack,
                                                          nullptr, nullptr};
constinit const CFStringRef kCFPreferencesAnyUser = &gAnyUser;
constinit const CFStringRef kCFPreferencesCurrentUser = &gCurrentUser;
constinit const CFStringRef kCFPreferencesAnyHost = &gAnyHost;
constinit const CFStringRef kCFPreferencesCurrentHost = &gCurrentHost;

// --- every object -------------------------------------------------------------

CFTypeRef CFRetain(CFTypeRef object) {
    // Relaxed order is enough, since the caller already holds a reference and the object can't
    // vanish meanwhile. Null is passed through, which lets SetValue retain a value that stands for
    // removal.
    if (object && !Obj(object)->immortal_)
        const_cast<kvCFObject*>(Obj(object))->refs_.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void CFRelease(CFTypeRef object) {
    // Null is accepted, so pending removals and lookups that found nothing can be released without
    // a test.
    if (!object || Obj(object)->immortal_) return;
    auto* o = const_cast<kvCFObject*>(Obj(object));
    // fetch_sub returns the count before the subtraction, so 1 means that the last reference is
    // gone. Acquire and release order makes the writes of other threads visible before the object
    // is deleted.
    if (o->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef object) {
    if (!object) return 0;
    if (Obj(object)->immortal_) return LONG_MAX;
    // A snapshot; other threads may change the count at once.
    return Obj(object)->refs_.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef object) { return object ? Obj(object)->type_ : 0; }

CFTypeID CFStringGetTypeID() { return kStringType; }
CFTypeID CFNumberGetTypeID() { return kNumberType; }
CFTypeID CFBooleanGetTypeID() { return kBooleanType; }
CFTypeID CFArrayGetTypeID() { return kArrayType; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    // Covers two nulls and the Booleans, which exist as one object each and therefore need no case
    // below.
    if (a == b) return true;
    if (!a || !b || Obj(a)->type_ != Obj(b)->type_) return false;
    switch (Obj(a)->type_) {
        case kStringType:
            return As<kvCFString>(a, kStringType)->utf8_ == As<kvCFString>(b, kStringType)->utf8_;
        case kNumberType: {
            auto* x = As<kvCFNumber>(a, kNumberType);
            auto* y = As<kvCFNumber>(b, kNumberType);
            // Two integers are compared as integers, since 9007199254740993 and 9007199254740992
            // become the same double. If either side is a floating-point number both are compared
            // as doubles, so 3 equals 3.0.
            if (!x->float_ && !y->float_) return x->int_ == y->int_;
            double dx = x->float_ ? x->double_ : double(x->int_);
            double dy = y->float_ ? y->double_ : double(y->int_);
            return dx == dy;
        }
        case kArrayType: {
            auto* x = As<kvCFArray>(a, kArrayType);
            auto* y = As<kvCFArray>(b, kArrayType);
            if (x->values_.size() != y->values_.size()) return false;
            // Only when both arrays hold objects are elements compared by content; otherwise they
            // may be pointers to anything, and just the addresses are compared.
            bool objects = x->retain_ == RetainCallBack && y->retain_ == RetainCallBack;
            for (size_t i = 0; i < x->values_.size(); ++i) {
                bool same = objects ? CFEqual(x->values_[i], y->values_[i])
                                    : x->values_[i] == y->values_[i];
                if (!same) return false;
            }
            return true;
        }
        case kRawType:
            // Compares the XML as text, so the same date written with different white space is not
            // equal.
            return As<kvCFRaw>(a, kRawType)->xml_ == As<kvCFRaw>(b, kRawType)->xml_;
        default:
            return false;
    }
}

// --- strings ------------------------------------------------------------------

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cString,
                                      CFStringEncoding encoding) {
    if (!cString || !IsKnownEncoding(encoding)) return nullptr;
    std::string utf8;
    if (!ToUtf8(cString, encoding, utf8)) return nullptr;
    return NewString(std::move(utf8));
}

CFIndex CFStringGetLength(CFStringRef string) {
    auto* s = As<kvCFString>(string, kStringType);
    // UTF-16 units, as counted when the string was made; 0 for null and for other types.
    return s ? s->length_ : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (length < 0) return 0;
    // Testing against LONG_MAX / 3 before multiplying avoids signed overflow.
    if (encoding == kCFStringEncodingUTF8) return length > LONG_MAX / 3 ? -1 : length * 3;
    return length;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    auto* s = As<kvCFString>(Ref(string), kStringType);
    if (!s || !buffer || bufferSize <= 0 || !IsKnownEncoding(encoding)) return false;
    std::string out;
    // On failure the buffer still ends up as a valid empty string, so a caller that ignores the
    // result reads no stale bytes.
    if (!FromUtf8(std::string(s->utf8_), encoding, out) || CFIndex(out.size()) + 1 > bufferSize) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = '\0';
    return true;
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
    auto* s = As<kvCFString>(Ref(string), kStringType);
    if (!s || encoding != kCFStringEncodingUTF8) return nullptr;
    // data() can serve as a C string because both constructors make utf8_ a view of NUL-terminated
    // text.
    return s->utf8_.data();
}

// --- numbers ------------------------------------------------------------------

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
    // The type tells how many bytes are read from valuePtr, so the two must match: four for the
    // 32-bit types, eight for the others handled here. memcpy copes with any alignment.
    if (!valuePtr) return nullptr;
    auto* n = new kvCFNumber();
    n->declared_ = type;
    switch (type) {
        case kCFNumberSInt32Type:
        case kCFNumberIntType: {
            int32_t v;
            std::memcpy(&v, valuePtr, sizeof v);
            // Widened to 64 bits, so integers share one representation whatever type they were
            // created with.
            n->int_ = v;
            break;
        }
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType: {
            int64_t v;
            std::memcpy(&v, valuePtr, sizeof v);
            n->int_ = v;
            break;
        }
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType: {
            double v;
            std::memcpy(&v, valuePtr, sizeof v);
            n->float_ = true;
            n->double_ = v;
            break;
        }
        default:
            // The object was allocated before the type was known to be supported, so it has to be
            // freed here.
            delete n;
            return nullptr;
    }
    return n;
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    auto* n = As<kvCFNumber>(Ref(number), kNumberType);
    // Answers 0 for null and for objects that aren't numbers.
    return n ? n->declared_ : 0;
}

// Returns whether the value was delivered without loss. A supported type gets its nearest value
// stored even when the result is false: 2.7 asked for as an integer stores 2 and returns false. An
// unsupported type leaves valuePtr untouched.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
    auto* n = As<kvCFNumber>(Ref(number), kNumberType);
    if (!n || !valuePtr) return false;
    // The value as a 64-bit integer (truncated toward zero, clamped) and whether
    // that was exact.
    int64_t asInt = n->int_;
    bool intExact = true;
    if (n->float_) {
        double d = n->double_;
        // NaN must be tested first, since it fails both range comparisons and would reach the cast
        // to int64_t, which is undefined for it.
        if (std::isnan(d)) {
            asInt = 0;
            intExact = false;
        } else if (d >= 9223372036854775807.0) {
            // As a double the limit 9223372036854775807.0 rounds to 2^63, one more than INT64_MAX.
            // The test with >= therefore catches the first value that doesn't fit.
            asInt = INT64_MAX;
            intExact = false;
        } else if (d < -9223372036854775808.0) {
            asInt = INT64_MIN;
            intExact = false;
        } else {
            // In range by now. The lower limit -2^63 is itself a valid int64_t and passes as
            // exact.
            asInt = int64_t(d);
            // Converting back shows whether a fraction was lost: 2.5 gives 2, and 2.0 differs from
            // 2.5.
            intExact = double(asInt) == d;
        }
    }
    switch (type) {
        case kCFNumberSInt32Type:
        case kCFNumberIntType: {
            // Clamps rather than wraps: 3000000000 is stored as 2147483647, and the comparison
            // with asInt then makes the result false.
            int32_t v = asInt > INT32_MAX ? INT32_MAX : asInt < INT32_MIN ? INT32_MIN : int32_t(asInt);
            std::memcpy(valuePtr, &v, sizeof v);
            return intExact && v == asInt;
        }
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType:
            std::memcpy(valuePtr, &asInt, sizeof asInt);
            return intExact;
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType: {
            double v = n->float_ ? n->double_ : double(n->int_);
            std::memcpy(valuePtr, &v, sizeof v);
            // An integer above 2^53 may be rounded on its way to double. INT64_MAX becomes 2^63,
            // which can't be cast back, so the range test has to come before the cast.
            return n->float_ || (v < 9223372036854775807.0 && int64_t(v) == n->int_);
        }
        default:
            return false;
    }
}

// --- Booleans -----------------------------------------------------------------

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    auto* b = As<kvCFBoolean>(Ref(boolean), kBooleanType);
    // Null and objects that aren't Booleans read as false.
    return b && b->value_;
}

// --- arrays -------------------------------------------------------------------

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
    auto* a = new kvCFArray(callBacks, false);
    // A null values pointer or a count of zero or less gives an empty array.
    for (CFIndex i = 0; values && i < numValues; ++i) a->Append(values[i]);
    return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
    // The capacity argument is ignored; the vector grows as needed.
    return new kvCFArray(callBacks, true);
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef array) {
    auto* from = As<kvCFArray>(Ref(array), kArrayType);
    if (!from) return nullptr;
    // The copy takes over the callbacks, so it keeps its own reference to each element and
    // outlives the original. The elements themselves are shared, not copied.
    CFArrayCallBacks cb = {0, from->retain_, from->release_, nullptr, nullptr};
    auto* a = new kvCFArray(&cb, false);
    for (const void* v : from->values_) a->Append(v);
    return a;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    auto* a = const_cast<kvCFArray*>(As<kvCFArray>(Ref(array), kArrayType));
    // Appending to an immutable array, or to something that isn't an array, does nothing.
    if (a && a->mutable_) a->Append(value);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    auto* a = As<kvCFArray>(Ref(array), kArrayType);
    return a ? CFIndex(a->values_.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    auto* a = As<kvCFArray>(Ref(array), kArrayType);
    // The sign is tested first, because a negative index would become a huge size_t. The element
    // returned is borrowed; the caller must retain it to keep it longer than the array.
    if (!a || index < 0 || size_t(index) >= a->values_.size()) return nullptr;
    return a->values_[size_t(index)];
}

// --- preferences --------------------------------------------------------------

namespace {

using ValueMap = std::map<std::string, CFTypeRef>;  // every value retained

void ReleaseAll(ValueMap& m) {
    // A plain clear() would drop the pointers and leave their references behind.
    for (auto& kv : m) CFRelease(kv.second);
    m.clear();
}

// One property-list file as the process sees it.
struct Store {
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        ReleaseAll(values);
        ReleaseAll(pending);
    }
    // Set after the first attempt to read the file, whatever its outcome; later refreshes come
    // from Synchronize.
    bool loaded = false;
    ValueMap values;   // what the process sees
    // An entry with a null value must stay in the map, as it is what tells Synchronize to delete
    // the key from the file.
    ValueMap pending;  // set since the last synchronise; null = removed
};

std::mutex& PrefsMutex() {
    // Created on first use, so it is ready even for calls made during static initialisation.
    static std::mutex m;
    return m;
}

std::map<std::string, Store>& Stores() {
    // Keyed by file path. References into a std::map survive later insertions, so a Store& stays
    // good while other paths are added.
    static std::map<std::string, Store> stores;
    return stores;
}

std::string Utf8Of(CFStringRef s) {
    auto* str = As<kvCFString>(Ref(s), kStringType);
    return str ? std::string(str->utf8_) : std::string();
}

bool SameString(CFStringRef a, CFStringRef b) {
    // Compares text, not addresses, so a caller's own string "kCFPreferencesAnyHost" is as good as
    // the constant.
    return a && b && CFGetTypeID(a) == kStringType && CFEqual(a, b);
}

// Keeps a name usable as one file-name component.
std::string FileComponent(const std::string& name) {
    std::string out;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        // Works byte by byte: "a/b" becomes "a_b", and a letter of two UTF-8 bytes becomes two
        // underscores. With no slash left the name can't lead into another folder.
        out += ok ? c : '_';
    }
    // An empty name gets a character, and a leading dot is covered, so ".." turns into "_.." and
    // the file isn't hidden.
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
}

std::string ConfigHome() {
    // XDG_CONFIG_HOME comes first, then HOME, then the user database. Relative paths are passed
    // over, since the files would move with the working directory.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r returns 0 even when there is no such user, so found has to be tested as well.
    // pw_dir points into buf and is copied into the result before buf goes away.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return std::string(found->pw_dir) + "/.config";
    return std::string();
}

std::string HostName() {
    char name[256] = {0};
    // One byte less than the buffer is offered and the array starts zeroed, so the name is
    // terminated even if gethostname cuts it short.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
    return name;
}

std::string PathFor(CFStringRef applicationID, CFStringRef user, CFStringRef host) {
    std::string domain = Utf8Of(applicationID);
    // An empty path stands for "no such domain" from here on: reading then gives null, setting
    // does nothing and synchronising returns false.
    if (domain.empty()) return std::string();
    return dorvel::platform::PreferencesFilePath(domain, user, host);
}

// --- reading and writing property lists --------------------------------------

std::string Trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    // For a blank string b and e meet, and this is empty.
    return s.substr(b, e - b);
}

std::string NodeText(xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    // xmlFree must match the allocation by libxml2; the copy above no longer needs it.
    xmlFree(content);
    return text;
}

std::string NodeXml(xmlDocPtr doc, xmlNodePtr node) {
    std::string out;
    xmlBufferPtr buf = xmlBufferCreate();
    if (buf) {
        // On a negative result the buffer is not used, and out stays empty.
        if (xmlNodeDump(buf, doc, node, 0, 0) >= 0)
            out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                       size_t(xmlBufferLength(buf)));
        xmlBufferFree(buf);
    }
    return out;
}

bool IsElement(xmlNodePtr n, const char* name) {
    // Accepts null, so the result of NextElement can be tested directly.
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

xmlNodePtr NextElement(xmlNodePtr n) {
    while (n && n->type != XML_ELEMENT_NODE) n = n->next;
    return n;
}

CFTypeRef ReadValue(xmlDocPtr doc, xmlNodePtr node) {
    if (IsElement(node, "string")) return NewString(NodeText(node));
    // No retain is needed for the caller's CFRelease to be harmless, as the Booleans are immortal.
    if (IsElement(node, "true")) return kCFBooleanTrue;
    if (IsElement(node, "false")) return kCFBooleanFalse;
    if (IsElement(node, "integer")) {
        std::string t = Trimmed(NodeText(node));
        const char* b = t.c_str();
        if (!t.empty() && t[0] == '+') ++b;
        int64_t v = 0;
        auto r = std::from_chars(b, t.c_str() + t.size(), v);
        // An integer such as "0x10" stops after the 0, so it isn't taken for zero but kept raw and
        // written back unchanged.
        if (!t.empty() && r.ec == std::errc() && r.ptr == t.c_str() + t.size())
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    } else if (IsElement(node, "real")) {
        std::string t = Trimmed(NodeText(node));
        double v = 0;
        auto r = std::from_chars(t.c_str(), t.c_str() + t.size(), v);
        if (!t.empty() && r.ec == std::errc() && r.ptr == t.c_str() + t.size())
            return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v);
    } else if (IsElement(node, "array")) {
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (xmlNodePtr c = NextElement(node->children); c; c = NextElement(c->next)) {
            // Recursive, so nested arrays are built from the inside out.
            CFTypeRef v = ReadValue(doc, c);
            CFArrayAppendValue(a, v);
            // Append has retained the value, which leaves the array as its owner.
            CFRelease(v);
        }
        CFArrayRef copy = CFArrayCreateCopy(nullptr, a);
        CFRelease(a);
        return copy;
    }
    // Anything else is kept as it stands so that a rewrite loses nothing.
    return new kvCFRaw(NodeXml(doc, node));
}

enum class ReadResult { kOk, kMissing, kFailed };

// Fills out with references the caller must release. On a failed open or read out stays empty, and
// the result tells Synchronize whether it may go on: kMissing means starting from nothing, kFailed
// means the present content is unknown.
ReadResult ReadPlist(const std::string& path, ValueMap& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::kMissing : ReadResult::kFailed;
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal interrupted the call before any data came, so it is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return ReadResult::kFailed;
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
    }
    close(fd);

    static std::once_flag init;
    // Threads could otherwise reach the parser's global set-up at the same time.
    std::call_once(init, [] { xmlInitParser(); });
    xmlDocPtr doc = xmlReadMemory(data.data(), int(data.size()), path.c_str(), nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return ReadResult::kOk;  // unreadable content counts as empty
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // Anything but a plist element with a dict as its first child element leaves the map empty.
    xmlNodePtr dict = IsElement(root, "plist") ? NextElement(root->children) : nullptr;
    if (IsElement(dict, "dict")) {
        for (xmlNodePtr k = NextElement(dict->children); k; k = NextElement(k->next)) {
            if (!IsElement(k, "key")) continue;
            xmlNodePtr v = NextElement(k->next);
            if (!v) break;
            std::string key = NodeText(k);
            CFTypeRef value = ReadValue(doc, v);
            auto it = out.find(key);
            if (it != out.end()) {
                // For a key that occurs twice the later value stays and the earlier is released.
                CFRelease(it->second);
                it->second = value;
            } else {
                out.emplace(key, value);
            }
            k = v;
        }
    }
    // Possible at this point because the values hold copies of the text, raw XML included, and no
    // pointers into the document.
    xmlFreeDoc(doc);
    return ReadResult::kOk;
}

// Text as XML character data; false for characters that XML cannot carry.
bool Escape(const std::string& text, std::string& out) {
    // Appends to out as it goes, so on false the caller is left with an incomplete text and must
    // discard it.
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        uint32_t cp = 0;
        if (!NextCodePoint(text, i, cp)) return false;
        if (cp == '&')
            out += "&amp;";
        else if (cp == '<')
            out += "&lt;";
        else if (cp == '>')
            out += "&gt;";
        else if (cp == '\r')
            out += "&#13;";
        else if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        else
            out.append(text, start, i - start);
    }
    return true;
}

// Covers the types that IsPropertyList accepts. A null value has type 0 and ends in the default
// case.
bool WriteValue(CFTypeRef value, const std::string& indent, std::string& out) {
    switch (CFGetTypeID(value)) {
        case kStringType:
            out += indent + "<string>";
            if (!Escape(std::string(As<kvCFString>(value, kStringType)->utf8_), out)) return false;
            out += "</string>\n";
            return true;
        case kBooleanType:
            out += indent + (CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "<true/>\n" : "<false/>\n");
            return true;
        case kNumberType: {
            auto* n = As<kvCFNumber>(value, kNumberType);
            char buf[64];
            std::to_chars_result r;
            if (!n->float_) {
                // 64 characters are ample: an int64_t needs at most 20 with its sign.
                r = std::to_chars(buf, buf + sizeof buf, n->int_);
                out += indent + "<integer>" + std::string(buf, r.ptr) + "</integer>\n";
            } else {
                // These values are spelled out by hand, so r.ptr must be set too, as the string
                // below is cut off there.
                if (std::isnan(n->double_))
                    std::strcpy(buf, "nan"), r.ptr = buf + 3;
                else if (std::isinf(n->double_))
                    std::strcpy(buf, n->double_ > 0 ? "inf" : "-inf"),
                        r.ptr = buf + std::strlen(buf);
                else
                    r = std::to_chars(buf, buf + sizeof buf, n->double_);
                out += indent + "<real>" + std::string(buf, r.ptr) + "</real>\n";
            }
            return true;
        }
        case kArrayType: {
            auto* a = As<kvCFArray>(value, kArrayType);
            // An empty array gets the short form; ReadValue turns it back into an array without
            // elements.
            if (a->values_.empty()) {
                out += indent + "<array/>\n";
                return true;
            }
            out += indent + "<array>\n";
            for (const void* v : a->values_)
                if (!WriteValue(v, indent + "\t", out)) return false;
            out += indent + "</array>\n";
            return true;
        }
        case kRawType:
            // This is how dates, data and dictionaries, for which there are no object types here,
            // survive a rewrite.
            out += indent + As<kvCFRaw>(value, kRawType)->xml_ + "\n";
            return true;
        default:
            return false;
    }
}

bool MakeFolders(const std::string& folder) {
    if (folder.empty()) return true;
    struct stat st;
    // If the path exists but is something other than a folder, nothing can be created below it.
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = folder.find_last_of('/');
    // Parents are made first, each with access for the owner alone. The slash > 0 test ends the
    // recursion at the root.
    if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash))) return false;
    // EEXIST means that another process made the folder between stat and mkdir, which is just as
    // good.
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WritePlist(const std::string& path, const ValueMap& values) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    if (values.empty()) {
        text += "<dict/>\n";
    } else {
        text += "<dict>\n";
        for (const auto& kv : values) {
            text += "\t<key>";
            // A failure here returns before any file has been created, so there is nothing to
            // clean up.
            if (!Escape(kv.first, text)) return false;
            text += "</key>\n";
            if (!WriteValue(kv.second, "\t", text)) return false;
        }
        text += "</dict>\n";
    }
    text += "</plist>\n";

    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || !MakeFolders(path.substr(0, slash))) return false;
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    // mkstemp replaces the six X characters in place and needs a writable, terminated buffer. The
    // name it leaves there is used for rename and unlink.
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    // With the operands the other way round, a failed write would skip close and leak the
    // descriptor.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(name.data(), path.c_str()) == 0;
    // Removes the temporary file; the target still has its previous content.
    if (!ok) unlink(name.data());
    return ok;
}

// Must be called with the mutex held.
Store& StoreFor(const std::string& path) {
    Store& s = Stores()[path];
    if (!s.loaded) {
        // The result is dropped on purpose of use: a lookup treats an absent file as holding no
        // values, and Synchronize reads again and checks for failure before it writes.
        ReadPlist(path, s.values);
        s.loaded = true;
    }
    return s;
}

bool IsPropertyList(CFTypeRef value) {
    switch (CFGetTypeID(value)) {
        case kStringType:
        case kNumberType:
        case kBooleanType:
        // Raw elements are accepted so that a value read from one file can be set again.
        case kRawType:
            return true;
        case kArrayType: {
            auto* a = As<kvCFArray>(value, kArrayType);
            // Without this callback the elements may not be objects, and reading their type would
            // follow an arbitrary pointer.
            if (a->retain_ != RetainCallBack) return false;
            for (const void* v : a->values_)
                if (!IsPropertyList(v)) return false;
            return true;
        }
        default:
            return false;
    }
}

CFTypeRef CopyValue(const std::string& path, CFStringRef key) {
    // CFGetTypeID answers 0 for a null key, so this test covers null too.
    if (path.empty() || CFGetTypeID(key) != kStringType) return nullptr;
    std::lock_guard<std::mutex> lock(PrefsMutex());
    Store& s = StoreFor(path);
    auto it = s.values.find(Utf8Of(key));
    // Retained while the lock is held; otherwise another thread could replace and release the
    // value before the caller had its reference. The caller must release the result.
    return it == s.values.end() ? nullptr : CFRetain(it->second);
}

// A null value means removal. Bad paths, keys or values are ignored without a report. The change
// is visible to CopyValue at once, but reaches the file only through Synchronize.
void SetValue(const std::string& path, CFStringRef key, CFTypeRef value) {
    if (path.empty() || CFGetTypeID(key) != kStringType) return;
    if (value && !IsPropertyList(value)) return;
    // Keep an immutable copy so that later changes of the caller's array stay out.
    CFTypeRef held = value && CFGetTypeID(value) == kArrayType &&
                             As<kvCFArray>(value, kArrayType)->mutable_
                         ? CFArrayCreateCopy(nullptr, static_cast<CFArrayRef>(value))
                         : CFRetain(value);
    std::lock_guard<std::mutex> lock(PrefsMutex());
    Store& s = StoreFor(path);
    std::string k = Utf8Of(key);
    auto put = [&](ValueMap& m, CFTypeRef v) {
        auto it = m.find(k);
        if (it != m.end()) {
            CFRelease(it->second);
            it->second = v;
        } else {
            m.emplace(k, v);
        }
    };
    if (held) {
        // Each map releases its entries on its own, so each needs its own reference: this one is
        // extra, and the original goes to pending.
        put(s.values, CFRetain(held));
    } else {
        // The key goes from values at once, while the null placed in pending below remembers the
        // removal for the file.
        auto it = s.values.find(k);
        if (it != s.values.end()) {
            CFRelease(it->second);
            s.values.erase(it);
        }
    }
    put(s.pending, held);
}

// Merges instead of overwriting, so keys written by another process are kept. If the file now
// holds a=1, b=2, c=5 and pending has a=3 and b=null, the result is a=3, c=5.
Boolean Synchronize(const std::string& path) {
    if (path.empty()) return false;
    std::lock_guard<std::mutex> lock(PrefsMutex());
    Store& s = StoreFor(path);
    ValueMap merged;
    // Stopping here protects a file that exists but can't be read just now: writing would replace
    // it with nothing but the pending changes. These are kept for the next call.
    if (ReadPlist(path, merged) == ReadResult::kFailed) {
        ReleaseAll(merged);
        return false;
    }
    for (const auto& kv : s.pending) {
        auto it = merged.find(kv.first);
        if (it != merged.end()) {
            CFRelease(it->second);
            merged.erase(it);
        }
        // A key whose pending value is null has just been erased and is not put back.
        if (kv.second) merged.emplace(kv.first, CFRetain(kv.second));
    }
    // With nothing pending the file isn't written, and the call just refreshes values from disk.
    if (!s.pending.empty() && !WritePlist(path, merged)) {
        ReleaseAll(merged);
        return false;
    }
    // Done only after a successful write, so a failed one can be tried again with the same
    // changes.
    ReleaseAll(s.pending);
    ReleaseAll(s.values);
    // values was emptied just before, so merged leaves the function empty and no reference is
    // lost.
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
    // Two pairs of user and host have a file; any other pair gives an empty path. For application
    // "com.example.app" this one ends in "com.example.app.plist", while the next, on host "box",
    // ends in "ByHost/com.example.app.box.plist".
    if (SameString(userName, kCFPreferencesCurrentUser) && SameString(hostName, kCFPreferencesAnyHost))
        return base + FileComponent(applicationID) + ".plist";
    if (SameString(userName, kCFPreferencesAnyUser) && SameString(hostName, kCFPreferencesCurrentHost))
        return base + "ByHost/" + FileComponent(applicationID) + "." + FileComponent(HostName()) +
               ".plist";
    return std::string();
}

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
    // The short application calls stand for current user and any host, so they share a store with
    // the longer calls given that pair. The caller owns the result.
    return CopyValue(PathFor(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost), key);
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
    // The store takes its own reference or copy, so the caller keeps and releases its value as
    // before.
    SetValue(PathFor(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost), key, value);
}

Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
    // Until this has returned true, changes made with CFPreferencesSetAppValue exist in this
    // process alone.
    return Synchronize(PathFor(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
}

Boolean CFPreferencesGetAppBooleanValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat) {
    CFTypeRef v = CFPreferencesCopyAppValue(key, applicationID);
    bool valid = false, result = false;
    // For a missing key v is null and its type 0, so neither branch applies and both results stay
    // false. Strings such as "true" aren't interpreted either.
    if (CFGetTypeID(v) == kBooleanType) {
        valid = true;
        result = CFBooleanGetValue(static_cast<CFBooleanRef>(v));
    } else if (CFGetTypeID(v) == kNumberType) {
        int64_t i = 0;
        double d = 0;
        valid = true;
        // A number is true unless it is zero. 0.5 can't be delivered exactly as an integer, so it
        // is tested as a double and counts as true instead of being cut down to 0.
        result = CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &i)
                     ? i != 0
                     : (CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d), d != 0);
    }
    CFRelease(v);
    // The out parameter is optional. It lets the caller tell a stored false from a missing key.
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
        // Only whole numbers within range count: 3.0 gives 3, while 3.5 is reported as invalid
        // with a result of 0.
        valid = CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &i);
        if (valid) result = CFIndex(i);
    }
    CFRelease(v);
    if (keyExistsAndHasValidFormat) *keyExistsAndHasValidFormat = valid;
    return result;
}

CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID,
                                         CFStringRef userName, CFStringRef hostName) {
    // A pair of user and host without a file gives an empty path, and so null.
    return CopyValue(PathFor(applicationID, userName, hostName), key);
}

void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID,
                           CFStringRef userName, CFStringRef hostName) {
    SetValue(PathFor(applicationID, userName, hostName), key, value);
}

Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName,
                                 CFStringRef hostName) {
    // Writes the one file that belongs to this application, user and host; changes to other
    // domains stay pending.
    return Synchronize(PathFor(applicationID, userName, hostName));
}
