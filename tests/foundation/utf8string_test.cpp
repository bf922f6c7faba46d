#include <gtest/gtest.h>

#include <string>

#include "foundation/Utf8String.h"

using dorvel::common::Utf8String;

namespace {

std::string S(const char* bytes, std::size_t n) { return std::string(bytes, n); }

TEST(Utf8StringDetect, Table) {
    struct Case {
        const char* name;
        std::string text;
        bool utf8;
        std::string stored;  // what Detect stores
    } cases[] = {
        {"empty", "", true, ""},
        {"ascii", "Zurich", true, "Zurich"},
        {"latin1 u-umlaut", "Z\xFCrich", false, "Z\xC3\xBCrich"},
        {"utf8 u-umlaut", "Z\xC3\xBCrich", true, "Z\xC3\xBCrich"},
        {"latin1 e-acute at end", "caf\xE9", false, "caf\xC3\xA9"},
        {"latin1 e-acute before ascii", "\xE9t\xE9", false, "\xC3\xA9t\xC3\xA9"},
        {"utf8 euro first", "\xE2\x82\xAC 5", true, "\xE2\x82\xAC 5"},
        {"utf8 right quote first", "It\xE2\x80\x99s", true, "It\xE2\x80\x99s"},
        {"utf8 four-byte first", "\xF0\x9F\x98\x80!", true, "\xF0\x9F\x98\x80!"},
        {"utf8 U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"three-byte cut short", "\xE2\x82", false, "\xC3\xA2\xC2\x82"},
        {"three-byte bad continuation", "\xE2\x82" "A", false, "\xC3\xA2\xC2\x82" "A"},
        {"four-byte bad fourth byte", "\xF0\x9F\x98" "A", false, "\xC3\xB0\xC2\x9F\xC2\x98" "A"},
        {"overlong three-byte", "\xE0\x80\xAF", false, "\xC3\xA0\xC2\x80\xC2\xAF"},
        {"surrogate", "\xED\xA0\x80", false, "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"lead F5", "\xF5\x80\x80\x80", false, "\xC3\xB5\xC2\x80\xC2\x80\xC2\x80"},
        {"two-byte lead last", "a\xC3", false, "a\xC3\x83"},
        {"two-byte lead before ascii", "\xC3" "A", false, "\xC3\x83" "A"},
        {"lone continuation", "\x80", false, "\xC2\x80"},
        // Only the first non-ASCII character decides.
        {"latin1 then utf8", "\xFC\xC3\xBC", false, "\xC3\xBC\xC3\x83\xC2\xBC"},
        {"utf8 then latin1", "\xC3\xBC\xFC", true, "\xC3\xBC\xFC"},
        // Nothing after the first zero byte is examined or stored.
        {"latin1 after zero", S("ab\0\xFC", 4), true, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8String::IsUtf8(c.text), c.utf8);
        EXPECT_EQ(Utf8String::IsIso(c.text), !c.utf8);
        const Utf8String u(c.text, Utf8String::Detect);
        EXPECT_EQ(u.UTF8(), c.stored);
        EXPECT_EQ(u.UTF8size(), c.stored.size());
    }
}

TEST(Utf8StringConvert, ExplicitEncodings) {
    // Iso widens every byte from 0x80 up and keeps zero bytes; UTF8() stops at
    // the first of them.
    const Utf8String iso(S("a\0\xFC", 3), Utf8String::Iso);
    EXPECT_EQ(iso.UTF8size(), 4u);
    EXPECT_EQ(iso.UTF8(), "a");

    // Utf8 stores the bytes up to the first zero byte unchecked.
    const Utf8String utf(S("\xFF\xFE\0tail", 7), Utf8String::Utf8);
    EXPECT_EQ(utf.UTF8size(), 2u);
    EXPECT_EQ(utf.UTF8(), "\xFF\xFE");

    // An explicit Iso on valid UTF-8 double-encodes, as asked.
    EXPECT_EQ(Utf8String("\xC3\xBC", Utf8String::Iso).UTF8(), "\xC3\x83\xC2\xBC");

    const char raw[] = "Z\xFCrich and more";
    const Utf8String part(raw, 6, Utf8String::Detect);
    EXPECT_EQ(part.UTF8(), "Z\xC3\xBCrich");

    Utf8String u("old", Utf8String::Detect);
    Utf8String& same = u.Assign("\xE9t\xE9", 3, Utf8String::Detect);
    EXPECT_EQ(&same, &u);
    EXPECT_EQ(u.UTF8(), "\xC3\xA9t\xC3\xA9");
    u.Assign(nullptr, 5, Utf8String::Iso);
    EXPECT_EQ(u.UTF8(), "");

    // A value type: copies are independent.
    Utf8String copy = u;
    copy.Assign("x", 1, Utf8String::Utf8);
    EXPECT_EQ(u.UTF8(), "");
    EXPECT_EQ(copy.UTF8(), "x");
}

TEST(Utf8StringConvert, ToIso) {
    struct Case {
        const char* name;
        std::string utf8;
        std::string iso;
        std::size_t isoSize;
    } cases[] = {
        {"u-umlaut", "\xC3\xBC", "\xFC", 1},
        {"word", "Z\xC3\xBCrich", "Z\xFCrich", 6},
        {"euro dropped", "\xE2\x82\xAC", "", 3},
        {"four-byte dropped", "a\xF0\x9F\x98\x80" "b", "ab", 6},
        {"lone continuation dropped", "a\x80" "b", "ab", 3},
        {"lead at end dropped", "a\xC3", "a", 1},
        {"next byte taken whatever it is", "\xC3" "A", "\xC1", 1},
        {"U+0100 keeps its low eight bits", "\xC4\x80", S("\0", 1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Utf8String u(c.utf8, Utf8String::Utf8);
        EXPECT_EQ(u.ISO(), c.iso);
        EXPECT_EQ(u.ISOsize(), c.isoSize);
    }
}

}  // namespace
