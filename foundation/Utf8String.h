// A text held as UTF-8, converted from and to ISO-8859-1.
#pragma once

#include <cstddef>
#include <string>

namespace dorvel {
namespace common {

class Utf8String {
public:
    // Encoding of a text handed in. Detect decides by the text itself: UTF-8
    // when it has no byte from 0x80 up, or when its first such byte starts a
    // well-formed two-, three- or four-byte UTF-8 sequence; ISO-8859-1 otherwise.
    enum Encoding { Detect = 0, Utf8 = 1, Iso = 2 };

    Utf8String(const std::string& text, Encoding encoding);
    Utf8String(const char* text, std::size_t length, Encoding encoding);

    // Replaces the stored text, converted as by the constructor.
    Utf8String& Assign(const char* text, std::size_t length, Encoding encoding);

    static bool IsUtf8(const std::string& text);
    static bool IsIso(const std::string& text);
    // Appends the UTF-8 form of one code point (up to U+10FFFF).
    static void AppendCodePoint(std::string& out, unsigned long codePoint);

    // The stored bytes up to the first zero byte.
    std::string UTF8() const;
    std::size_t UTF8size() const { return text_.size(); }

    // The text as ISO-8859-1: a two-byte sequence gives the low eight bits of its
    // code point, characters from U+0800 up and stray continuation bytes are dropped.
    std::string ISO() const;
    // The stored bytes that do not lead a two-byte sequence.
    std::size_t ISOsize() const;

private:
    std::string text_;  // UTF-8 bytes
};

}  // namespace common
}  // namespace dorvel
