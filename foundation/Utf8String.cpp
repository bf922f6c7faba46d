#include "foundation/Utf8String.h"

#include <cstring>

#include "platform/Utf8.h"

namespace dorvel {
namespace common {

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence of three or four bytes at p (at
// most n bytes available), or 0. Overlong forms, surrogates and code points
// beyond U+10FFFF are not well-formed.
std::size_t LongSequenceLength(const unsigned char* p, std::size_t n) {
    const unsigned char lead = p[0];
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    std::size_t length = 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (n < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!IsContinuation(p[i])) return 0;
    return length;
}

// Detection over the bytes up to the first zero byte: only the first byte
// from 0x80 up (and the sequence it leads) decides.
bool DetectUtf8(const char* text, std::size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const void* zero = length ? std::memchr(p, 0, length) : nullptr;
    const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - p)
                               : length;
    std::size_t i = 0;
    while (i < n && p[i] < 0x80) ++i;
    if (i == n) return true;
    if (p[i] >= 0xC0 && p[i] <= 0xDF) return i + 1 < n && IsContinuation(p[i + 1]);
    return LongSequenceLength(p + i, n - i) != 0;
}

}  // namespace

Utf8String::Utf8String(const std::string& text, Encoding encoding) {
    Assign(text.data(), text.size(), encoding);
}

Utf8String::Utf8String(const char* text, std::size_t length, Encoding encoding) {
    Assign(text, length, encoding);
}

Utf8String& Utf8String::Assign(const char* text, std::size_t length, Encoding encoding) {
    if (text == nullptr) length = 0;
    if (encoding == Detect) encoding = DetectUtf8(text, length) ? Utf8 : Iso;

    std::string stored;
    if (encoding == Iso) {
        stored.reserve(length * 2);
        for (std::size_t i = 0; i < length; ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            if (b < 0x80) {
                stored.push_back(static_cast<char>(b));
            } else {
                stored.push_back(static_cast<char>(0xC0 | (b >> 6)));
                stored.push_back(static_cast<char>(0x80 | (b & 0x3F)));
            }
        }
    } else {
        const void* zero = length ? std::memchr(text, 0, length) : nullptr;
        if (zero) length = static_cast<std::size_t>(static_cast<const char*>(zero) - text);
        stored.assign(text, length);
    }
    text_.swap(stored);
    return *this;
}

bool Utf8String::IsUtf8(const std::string& text) { return DetectUtf8(text.data(), text.size()); }

bool Utf8String::IsIso(const std::string& text) { return !IsUtf8(text); }

void Utf8String::AppendCodePoint(std::string& out, unsigned long cp) {
    platform::AppendUtf8(out, static_cast<uint32_t>(cp));
}

std::string Utf8String::UTF8() const { return std::string(text_.c_str()); }

std::string Utf8String::ISO() const {
    std::string out;
    out.reserve(text_.size());
    for (std::size_t i = 0; i < text_.size(); ++i) {
        const auto b = static_cast<unsigned char>(text_[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if ((b & 0xE0) == 0xC0) {
            if (i + 1 == text_.size()) break;
            const auto next = static_cast<unsigned char>(text_[++i]);
            out.push_back(static_cast<char>(((b & 0x03) << 6) | (next & 0x3F)));
        }
        // Anything else (continuation bytes on their own, leads of longer
        // sequences) has no ISO-8859-1 form.
    }
    return out;
}

std::size_t Utf8String::ISOsize() const {
    std::size_t n = 0;
    for (const char c : text_)
        if ((static_cast<unsigned char>(c) & 0xE0) != 0xC0) ++n;
    return n;
}

}  // namespace common
}  // namespace dorvel
