// Strings: text encodings, string objects, constant strings and formatting.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/CFInternal.h"
#include "platform/CoreFoundation.h"

using namespace dorvel::platform::cf;

namespace dorvel {
namespace platform {

// Decodes one sequence at s[i], which must lie inside s. On success i moves past the sequence; on
// failure it stays put, so the caller decides how to go on. The lead byte gives the payload bits,
// the number of bytes to follow and the smallest value that needs that length.
bool NextCodePoint(std::string_view s, size_t& i, uint32_t& cp) {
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
        return false;
    }
    // The last continuation byte is at i + extra and must exist. With three bytes in s, a
    // three-byte lead at index 1 would need index 3, so the sequence is cut short and refused.
    if (i + size_t(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 and then to
        // 0x20AC, the euro sign.
        cp = (cp << 6) | (c & 0x3F);
    }
    // The min test refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
    // require. Without it one character could have several spellings, and comparing bytes would no
    // longer compare text.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += size_t(extra) + 1;
    return true;
}

// An empty text counts as valid, and the first bad sequence ends the scan.
bool IsUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        if (!NextCodePoint(s, i, cp)) return false;
    }
    return true;
}

// The reverse of NextCodePoint, without its checks: surrogates and values above U+10FFFF are not
// refused, so the caller must pass a valid code point. U+00E9 gives C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

namespace cf {

namespace {

// Counts UTF-16 code units, not characters or bytes. A code point from U+10000 up needs a
// surrogate pair, so U+1F600 counts as 2 although it is one character of four bytes.
CFIndex Utf16Length(std::string_view utf8) {
    CFIndex n = 0;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        if (!NextCodePoint(utf8, i, cp)) {
            // NextCodePoint leaves i alone on failure, so it has to be moved here or the loop
            // would not end. A bad byte counts as one unit.
            ++i;
            ++n;
            continue;
        }
        n += cp >= 0x10000 ? 2 : 1;
    }
    return n;
}

}  // namespace

// The length is worked out once, when the object is made, and kept with it, so that
// CFStringGetLength doesn't have to decode the text.
CFStringRef NewString(std::string_view utf8, bool immortal) {
    return new kvCFString(utf8, Utf16Length(utf8), immortal);
}

// Null and objects of another type give an empty string, so a caller that must tell them from an
// empty text asks IsString first.
std::string Utf8Of(CFTypeRef s) {
    auto* str = As<kvCFString>(s, kStringType);
    return str ? std::string(str->utf8_) : std::string();
}

bool IsString(CFTypeRef s) { return As<kvCFString>(s, kStringType) != nullptr; }

}  // namespace cf
}  // namespace platform
}  // namespace dorvel

namespace {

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
    // The input ends at its first NUL, so bytes must be terminated.
    std::string_view in(bytes);
    out.clear();
    if (encoding == kCFStringEncodingUTF8) {
        if (!IsUtf8(in)) return false;
        out = in;
        return true;
    }
    // The loop variable is unsigned char so that bytes from 0x80 up compare and index correctly
    // where char is signed. ASCII has no branch for those bytes, so one of them makes the
    // conversion fail.
    for (unsigned char b : in) {
        if (b < 0x80)
            out += char(b);
        else if (encoding == kCFStringEncodingISOLatin1)
            AppendUtf8(out, b);
        else if (encoding == kCFStringEncodingMacRoman)
            AppendUtf8(out, kMacRoman[b - 0x80]);
        else
            return false;
    }
    return true;
}

// UTF-8 to the encoding; false when a character has no form there.
bool FromUtf8(std::string_view utf8, CFStringEncoding encoding, std::string& out) {
    // UTF-8 is copied without a check, relying on string objects holding valid text already.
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
            // ISO Latin-1 bytes have the same numbers as the first 256 code points, so U+00E9 is
            // written as the byte E9.
            out += char(cp);
        } else if (encoding == kCFStringEncodingMacRoman) {
            // The table is searched backwards from value to position: U+00E9 stands at index 14,
            // so its byte is 0x80 + 14 = 0x8E.
            int found = -1;
            for (int k = 0; k < 128; ++k)
                if (kMacRoman[k] == cp) found = k;
            if (found < 0) return false;
            out += char(0x80 + found);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cString,
                                      CFStringEncoding encoding) {
    // Null text, an unlisted encoding and bytes that don't fit the encoding all give null.
    // Otherwise the caller owns the new string.
    if (!cString || !IsKnownEncoding(encoding)) return nullptr;
    std::string utf8;
    if (!ToUtf8(cString, encoding, utf8)) return nullptr;
    return NewString(utf8);
}

CFIndex CFStringGetLength(CFStringRef string) {
    auto* s = As<kvCFString>(string, kStringType);
    return s ? s->length_ : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (length < 0) return 0;
    // Three bytes per UTF-16 unit are enough: a single unit takes at most three, and a surrogate
    // pair takes four for its two units. Ten units give 30, without room for the terminating NUL.
    // A product that would overflow is reported as -1.
    if (encoding == kCFStringEncodingUTF8) return length > LONG_MAX / 3 ? -1 : length * 3;
    return length;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    auto* s = As<kvCFString>(Ref(string), kStringType);
    if (!s || !buffer || bufferSize <= 0 || !IsKnownEncoding(encoding)) return false;
    std::string out;
    // The text has to fit whole, with its NUL: "abc" needs a bufferSize of 4. Otherwise nothing is
    // cut to size; the buffer is set to an empty string and the result is false.
    if (!FromUtf8(s->utf8_, encoding, out) || CFIndex(out.size()) + 1 > bufferSize) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = '\0';
    return true;
}

// The pointer is borrowed from the string object and is valid no longer than that object. Any
// encoding but UTF-8 gives null, even for plain ASCII text, and the caller then has to copy with
// CFStringGetCString.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
    auto* s = As<kvCFString>(Ref(string), kStringType);
    if (!s || encoding != kCFStringEncodingUTF8) return nullptr;
    return s->utf8_.data();
}

// --- constant strings ---------------------------------------------------------

CFStringRef kvCFStringMakeConstantString(const char* cString) {
    if (!cString || !IsUtf8(cString)) return nullptr;
    // Never destroyed, so that constants stay valid while the process ends.
    static std::mutex* mutex = new std::mutex;
    // std::less<> allows the lookup with a string_view, so finding an existing constant builds no
    // std::string.
    static auto* constants = new std::map<std::string, CFStringRef, std::less<>>;
    // Held over both the lookup and the insertion; otherwise two threads could make two objects
    // for the same text, and equal constants would no longer share one address.
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = constants->find(std::string_view(cString));
    if (it != constants->end()) return it->second;
    // The object is created immortal because the same reference is handed to every caller with
    // this text and none of them is given a count of its own.
    CFStringRef s = NewString(cString, true);
    constants->emplace(cString, s);
    return s;
}

// --- formatting ---------------------------------------------------------------

namespace {

// One conversion of a printf format (spec: "%" up to and including its
// conversion character) with its argument; the "*" width and precision, when the
// spec has them (stars), are passed on as the ints they were.
struct Stars {
    // The number of values in use, 0 to 2. A single one may be the width or the precision; the
    // spec itself shows snprintf which.
    int count = 0;
    int value[2] = {0, 0};
};

template <class T>
void AppendFormatted(std::string& out, const std::string& spec, const Stars& stars, T value) {
    // Most results fit here. snprintf returns the full length even when it had to cut, so a result
    // of 255 bytes is used as it is, while 256 or more are printed again into a string of exactly
    // the right size.
    char small[256];
    auto print = [&](char* buf, size_t size) {
        if (stars.count == 2)
            return std::snprintf(buf, size, spec.c_str(), stars.value[0], stars.value[1], value);
        if (stars.count == 1) return std::snprintf(buf, size, spec.c_str(), stars.value[0], value);
        return std::snprintf(buf, size, spec.c_str(), value);
    };
    int n = print(small, sizeof small);
    // An encoding error from snprintf adds nothing to the output and isn't reported to the caller.
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        out.append(small, size_t(n));
        return;
    }
    // One byte more than the text, for the NUL that snprintf writes; only n bytes are appended.
    std::string big(size_t(n) + 1, '\0');
    print(big.data(), big.size());
    out.append(big.data(), size_t(n));
}

// What "%@" shows for an object: a string's text, a number's or Boolean's value,
// "(null)" for null.
std::string Describe(CFTypeRef object) {
    if (!object) return "(null)";
    switch (CFGetTypeID(object)) {
        case kStringType:
            return Utf8Of(object);
        case kBooleanType:
            return CFBooleanGetValue(static_cast<CFBooleanRef>(object)) ? "true" : "false";
        case kNumberType: {
            auto* n = As<kvCFNumber>(object, kNumberType);
            std::string out;
            if (n->float_)
                AppendFormatted(out, "%g", Stars(), n->double_);
            else
                AppendFormatted(out, "%lld", Stars(), static_cast<long long>(n->int_));
            return out;
        }
        default:
            return std::string();
    }
}

// Copies plain text and hands each conversion, with its flags, to snprintf through
// AppendFormatted. The arguments must be taken from args in the order and with the types the
// format states, as one wrong type would misplace those after it. On false, out holds only the
// part done so far.
bool FormatInto(std::string& out, std::string_view format, va_list args) {
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // The scans below test for a NUL before strchr, because strchr finds the terminating NUL
        // of its own list and would take that byte for a flag.
        size_t start = i++;
        // flags, width, precision
        while (i < format.size() && format[i] && std::strchr("-+ #0'", format[i])) ++i;
        Stars stars;
        // Called once for the width and once for the precision, so value can't overflow. A "*"
        // takes its int now, ahead of the converted argument, which is the order in which the
        // caller passed them; digits are merely skipped, as the spec keeps them.
        auto number = [&]() {
            if (i < format.size() && format[i] == '*') {
                stars.value[stars.count++] = va_arg(args, int);
                ++i;
            } else {
                while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
            }
        };
        number();
        if (i < format.size() && format[i] == '.') {
            ++i;
            number();
        }
        // length
        std::string length;
        while (i < format.size() && format[i] && std::strchr("hlqjztL", format[i])) length += format[i++];
        // A format that ends inside a conversion, such as "100%", is refused.
        if (i >= format.size()) return false;
        char conv = format[i];
        std::string spec(format.substr(start, i + 1 - start));
        switch (conv) {
            case '%':
                out += '%';
                break;
            case '@': {
                CFTypeRef object = va_arg(args, CFTypeRef);
                std::string text = Describe(object);
                // Flags and width of "%@" apply to the text as to a "%s".
                spec.back() = 's';
                AppendFormatted(out, spec, stars, text.c_str());
                break;
            }
            case 'c':
                if (!length.empty()) return false;
                AppendFormatted(out, spec, stars, va_arg(args, int));
                break;
            case 'd':
            case 'i':
                // "h" and "hh" end in the int branch, since short and char are promoted to int
                // when passed through "...". The spec keeps the modifier, so snprintf narrows the
                // value again.
                if (length == "l")
                    AppendFormatted(out, spec, stars, va_arg(args, long));
                else if (length == "ll" || length == "q")
                    AppendFormatted(out, spec, stars, va_arg(args, long long));
                else if (length == "j")
                    AppendFormatted(out, spec, stars, va_arg(args, intmax_t));
                else if (length == "z" || length == "t")
                    AppendFormatted(out, spec, stars, va_arg(args, ptrdiff_t));
                else
                    AppendFormatted(out, spec, stars, va_arg(args, int));
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (length == "l")
                    AppendFormatted(out, spec, stars, va_arg(args, unsigned long));
                else if (length == "ll" || length == "q")
                    AppendFormatted(out, spec, stars, va_arg(args, unsigned long long));
                else if (length == "j")
                    AppendFormatted(out, spec, stars, va_arg(args, uintmax_t));
                else if (length == "z" || length == "t")
                    AppendFormatted(out, spec, stars, va_arg(args, size_t));
                else
                    AppendFormatted(out, spec, stars, va_arg(args, unsigned));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == "L")
                    AppendFormatted(out, spec, stars, va_arg(args, long double));
                else
                    AppendFormatted(out, spec, stars, va_arg(args, double));
                break;
            case 's': {
                if (!length.empty()) return false;
                const char* text = va_arg(args, const char*);
                // Printing a null pointer with "%s" is undefined in C, so a fixed text takes its
                // place.
                AppendFormatted(out, spec, stars, text ? text : "(null)");
                break;
            }
            case 'p':
                AppendFormatted(out, spec, stars, va_arg(args, void*));
                break;
            default:
                // "%n", positional arguments and anything unknown.
                return false;
        }
    }
    return true;
}

}  // namespace

CFStringRef CFStringCreateWithFormat(CFAllocatorRef, CFDictionaryRef, CFStringRef format, ...) {
    auto* f = As<kvCFString>(Ref(format), kStringType);
    if (!f) return nullptr;
    std::string out;
    va_list args;
    va_start(args, format);
    bool ok = FormatInto(out, f->utf8_, args);
    va_end(args);
    // A conversion can break a character, as the precision of "%.1s" counts bytes and would leave
    // C3 of the pair C3 A9. Such a result gives null rather than a string object with invalid
    // text.
    if (!ok || !IsUtf8(out)) return nullptr;
    return NewString(out);
}
