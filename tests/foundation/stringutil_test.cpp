/*
 * Checks the StringUtil helpers for replacing, splitting, joining, trimming, hex coding and
 * printing byte counts. Most tests are tables whose rows go through one call, with the input added
 * to the failure message. Helpers that change their argument get a copy, so the row stays intact
 * for that message. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/StringUtil.h"

using dorvel::common::StringUtil;

namespace {

// Matches are taken from left to right without overlap: "aaaa" holds "aa" twice, not three times,
// which gives "bb".
TEST(StringUtilReplace, EveryOccurrence) {
    struct Case {
        std::string text, pattern, replacement, expected;
    } cases[] = {
        {"abca", "a", "xy", "xybcxy"},    // a leading occurrence counts too
        {"aaa", "a", "aa", "aaaaaa"},     // inserted text is not searched again
        {"aaaa", "aa", "b", "bb"},
        {"a-b-c", "-", "", "abc"},
        {"abc", "d", "x", "abc"},
        {"", "a", "x", ""},
        {"abc", "", "x", "abc"},          // empty pattern: unchanged, no endless loop
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        StringUtil::ReplacePattern(text, c.pattern, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.pattern;
    }
}

TEST(StringUtilReplace, ByListStaysWithinItsArray) {
    struct Case {
        std::string text, pattern;
        std::vector<std::string> replacements;
        std::string expected;
    } cases[] = {
        {"a?b?c", "?", {"1", "2"}, "a1b2c"},
        {"?-?-?", "?", {"x"}, "x-?-?"},     // more occurrences than replacements
        {"??", "?", {"?!", "?"}, "?!?"},     // a replacement holding the pattern
        {"abc", "?", {"x"}, "abc"},
        {"a?b", "", {"x"}, "a?b"},
        {"a?b", "?", {}, "a?b"},
    };
    for (const Case& c : cases) {
        // An array of exactly the given size, so that a read past it shows
        // under AddressSanitizer.
        const std::size_t n = c.replacements.size();
        // With no replacements this is a zero-length array: a valid pointer from which no element
        // may be read.
        std::unique_ptr<std::string[]> array(new std::string[n]);
        for (std::size_t i = 0; i < n; ++i) array[i] = c.replacements[i];
        std::string text = c.text;
        StringUtil::ReplacePattern(text, c.pattern, array.get(), n);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

// A separator ends a piece, so one at the end of the text adds no empty piece: "a," gives one
// piece and ",," gives two empty ones. Blanks around a piece are kept.
TEST(StringUtilTokenize, PiecesLikeLineReading) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b", {"a", "", "b"}},
        {"", {}},
        {"abc", {"abc"}},
        {",a", {"", "a"}},
        {"a,", {"a"}},
        {",", {""}},
        {",,", {"", ""}},
        {"tc1-main, tc1-backup", {"tc1-main", " tc1-backup"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> pieces;
        StringUtil::Tokenize(c.text, ',', pieces);
        EXPECT_EQ(pieces, c.pieces) << '"' << c.text << '"';
    }

    // Pieces are appended to what the vector already holds; a caller who reuses a vector has to
    // clear it first.
    std::vector<std::string> pieces{"kept"};
    StringUtil::Tokenize("x;y", ';', pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{"kept", "x", "y"}));
}

TEST(StringUtilHex, EncodeAndDecode) {
    // Encoding writes upper-case digits, while decoding takes both cases.
    EXPECT_EQ(StringUtil::Hex(std::string("\x0A\xFF", 2)), "0AFF");
    EXPECT_EQ(StringUtil::Unhex("0aff"), std::string("\x0A\xFF", 2));
    EXPECT_EQ(StringUtil::Unhex("0AFF"), std::string("\x0A\xFF", 2));
    EXPECT_EQ(StringUtil::Hex(""), "");
    EXPECT_EQ(StringUtil::Unhex(""), "");

    // Covers all byte values, including zero and those from 0x80 up, which are negative where char
    // is signed.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string hex = StringUtil::Hex(all);
    // Two digits for each of 256 bytes. This has to be an ASSERT, because substr(506) below throws
    // on a text shorter than that.
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 6), "000102");
    EXPECT_EQ(hex.substr(506), "FDFEFF");
    EXPECT_EQ(StringUtil::Unhex(hex), all);
}

// "00 1" and "0x" have even lengths, so they pass the length check and fail on a character:
// neither blanks nor a prefix are skipped.
TEST(StringUtilHex, UnhexRefusals) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"abc", "odd length"},
        {"G0", "not a hex digit"},
        {"0g", "not a hex digit"},
        {"00 1", "not a hex digit"},
        {"0x", "not a hex digit"},
        {std::string("\xC3\xA4", 2), "not a hex digit"},
        {"GGG", "odd length"},   // the length is checked before any digit
    };
    for (const Case& c : cases) {
        try {
            StringUtil::Unhex(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

TEST(StringUtilByteCount, Table) {
    struct Case {
        unsigned long long bytes;
        bool si;
        const char* text;
    } cases[] = {
        {0, false, "0 B"},
        {999, true, "999 B"},
        {1000, true, "1.0 kB"},
        {1023, false, "1023 B"},
        {1024, false, "1.0 KiB"},
        {1536, false, "1.5 KiB"},
        {1000, false, "1000 B"},
        {1048575, false, "1024.0 KiB"},
        {1048576, false, "1.0 MiB"},
        {1000000, true, "1.0 MB"},
        {1125899906842624ULL, false, "1.0 PiB"},
        {1000000000000000ULL, true, "1.0 PB"},
        {1000000000000000000ULL, true, "1.0 EB"},
        {ULLONG_MAX, false, "16.0 EiB"},
        {ULLONG_MAX, true, "18.4 EB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringUtil::HumanReadableByteCount(c.bytes, c.si), c.text)
            << c.bytes << (c.si ? " si" : " binary");
}

// The separator goes between pieces, empty ones included, and never at the ends.
TEST(StringUtilJoin, Pieces) {
    EXPECT_EQ(StringUtil::Join({}, ", "), "");
    EXPECT_EQ(StringUtil::Join({"one"}, ", "), "one");
    EXPECT_EQ(StringUtil::Join({"a", "", "c"}, ", "), "a, , c");
    EXPECT_EQ(StringUtil::Join({"a", "b"}, ""), "ab");
}

// Each row is trimmed from the left and from the right separately, and the far side must stay
// untouched. A text of nothing but white space becomes empty either way.
TEST(StringUtilTrim, Table) {
    struct Case {
        std::string text, left, right;
    } cases[] = {
        {"  a b  ", "a b  ", "  a b"},
        {" \t\n\v\f\rx\r\n", "x\r\n", " \t\n\v\f\rx"},
        {" \t\r\n ", "", ""},
        {"", "", ""},
        {"x", "x", "x"},
        // Bytes from 0x80 up are never white space (Latin-1 no-break space,
        // NEL, the UTF-8 no-break space).
        {"\xA0x\x85", "\xA0x\x85", "\xA0x\x85"},
        {"\xC2\xA0 x \xC2\xA0", "\xC2\xA0 x \xC2\xA0", "\xC2\xA0 x \xC2\xA0"},
    };
    for (const Case& c : cases) {
        std::string left = c.text;
        std::string right = c.text;
        // Comparing addresses proves that the function returns its own argument and not a copy, so
        // calls can be nested on one string.
        EXPECT_EQ(&StringUtil::ltrim(left), &left);
        EXPECT_EQ(&StringUtil::rtrim(right), &right);
        EXPECT_EQ(left, c.left) << '"' << c.text << '"';
        EXPECT_EQ(right, c.right) << '"' << c.text << '"';
    }
}

}  // namespace
