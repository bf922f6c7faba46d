// ISO-8859-1 and UTF-8 conversions checked against iconv.
#include <gtest/gtest.h>

#include <string>

#include "foundation/Utf8String.h"
#include "support/TestSupport.h"

using dorvel::common::Utf8String;

namespace {

std::string Iconv(const std::string& from, const std::string& to, const std::string& bytes) {
    kvtest::TempDir dir;
    const std::string in = dir.file("in");
    kvtest::WriteFile(in, bytes);
    std::string out;
    const int rc = kvtest::RunCommand("iconv -f " + from + " -t " + to + " " + kvtest::ShellQuote(in), &out);
    EXPECT_EQ(rc, 0) << "iconv " << from << " -> " << to;
    return out;
}

std::size_t FirstDifference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

TEST(Utf8StringInterop, AllLatin1BytesAgreeWithIconv) {
    // Bytes 1 to 255, then the zero byte, which the stored form keeps.
    std::string latin1;
    for (int b = 1; b < 256; ++b) latin1.push_back(static_cast<char>(b));
    latin1.push_back('\0');

    const std::string expected = Iconv("ISO-8859-1", "UTF-8", latin1);
    ASSERT_EQ(expected.size(), 127u + 2 * 128u + 1u);

    const Utf8String u(latin1, Utf8String::Iso);
    EXPECT_EQ(u.UTF8size(), expected.size());
    const std::string stored = u.UTF8() + '\0';
    EXPECT_EQ(stored, expected) << "first difference at byte " << FirstDifference(stored, expected);

    // Back again: iconv's UTF-8 is detected as such and turned into the same bytes.
    const std::string iconvUtf8 = expected.substr(0, expected.size() - 1);
    EXPECT_TRUE(Utf8String::IsUtf8(iconvUtf8));
    const std::string back = Utf8String(iconvUtf8, Utf8String::Detect).ISO();
    const std::string original = latin1.substr(0, 255);
    EXPECT_EQ(back, original) << "first difference at byte " << FirstDifference(back, original);
    EXPECT_EQ(Iconv("UTF-8", "ISO-8859-1", iconvUtf8), back);
}

TEST(Utf8StringInterop, EachLatin1LetterDetectedAndConverted) {
    // A word whose first non-ASCII character is each Latin-1 byte in turn: the
    // two-byte rule keeps every one of them recognised as ISO-8859-1.
    std::string words;
    for (int b = 0x80; b < 256; ++b) {
        const std::string word = std::string("Z") + static_cast<char>(b) + "rich";
        EXPECT_TRUE(Utf8String::IsIso(word)) << "byte " << b;
        words += Utf8String(word, Utf8String::Detect).UTF8() + "\n";
    }
    std::string latin1;
    for (int b = 0x80; b < 256; ++b) latin1 += std::string("Z") + static_cast<char>(b) + "rich\n";
    EXPECT_EQ(words, Iconv("ISO-8859-1", "UTF-8", latin1));
}

}  // namespace
