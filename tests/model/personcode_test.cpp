/*
 * These tests pin the exact outputs of the person and patient codes and of the Soundex and SHA-0
 * steps beneath them. Names are reduced to four-character Soundex keys, joined with the birth date
 * and the further code, and hashed; the result is a two-character prefix followed by hex digits.
 * The C functions write into the caller's buffers and strip blanks in place, so inputs are passed
 * as fresh writable copies and outputs start with a marker that shows whether they were touched.
 * The date cases depend on the local time zone, which they switch for the length of a loop pass.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "model/PersonCode.h"
#include "model/Sha0.h"
#include "tests/support/ProcessGuards.h"

namespace {

// A writable copy of a text, as the C functions strip in place.
struct Buf {
    // The terminator is added even for an empty text, so get() points at a readable zero byte and
    // not at an empty vector's data.
    explicit Buf(const std::string& s) : bytes(s.begin(), s.end()) { bytes.push_back('\0'); }
    char* get() { return bytes.data(); }
    std::vector<char> bytes;
};

// The high half of each byte comes first, so 0xa9 becomes "a9".
std::string Hex(const dorvel::kolvan::Sha0Digest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The local date so many calendar days from today, as YYYYMMDD (noon of that
// day, whatever the clock changes on the way).
std::string LocalDate(int daysFromToday) {
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // The day may run past the end of the month: mktime normalises it, so 31 January plus 1, day
    // 32, becomes 1 February.
    local.tm_mday += daysFromToday;
    local.tm_hour = 12;
    local.tm_min = local.tm_sec = 0;
    // A negative value lets mktime work out whether summer time applies on the target day, instead
    // of keeping today's setting.
    local.tm_isdst = -1;
    const time_t then = std::mktime(&local);
    localtime_r(&then, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// The local offset from UTC in hours.
long UtcOffsetHours() {
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // tm_gmtoff is in seconds: 50400 gives 14 and -43200 gives -12. A part of an hour is cut off,
    // which does not matter for the two zones checked.
    return local.tm_gmtoff / 3600;
}

// With the two-character prefix this makes 30 characters, the same length as a hashed code.
const std::string k28Zeros(28, '0');
const std::string kMeierHans = "a082a51b1d4899b0f57be5b43c15e5";

}  // namespace

// The lengths probe the padding, which adds one byte and an 8-byte length. 56 bytes grow to 65,
// just over one 64-byte block. 1000000 is exactly 15625 blocks, so the padding takes a further
// block of its own.
TEST(Sha0, PublishedVectors) {
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
        {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        // 56 bytes: the padding needs a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        {"The quick brown fox jumps over the lazy dog", "b03b401ba92d77666221e843feebf8c561cea5f7"},
        // A multiple of the block size, many blocks.
        {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
    };
    for (const auto& c : cases) {
        // Cut to 20 characters, so that a failure does not print a million letters.
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(Hex(dorvel::kolvan::Sha0(c.text.data(), c.text.size())), c.digest);
    }
}

// After a first letter that has no digit of its own, the first coded letter adds none either: HANS
// gives H200 with nothing for the N, and Ursula gives U240 with nothing for the R. Person codes
// are built on these keys, so a change here would change existing codes.
TEST(PersonCode, Soundex) {
    struct Case {
        const char* name;
        const char* key;
    } cases[] = {
        {"ANNA", "A000"},     {"HANS", "H200"},     {"Ursula", "U240"},  {"MUELLER", "M460"},
        {"Meier", "M600"},    {"Schmid", "S530"},   {"PFISTER", "P236"}, {"ASHCRAFT", "A261"},
        {"TYMCZAK", "T522"},  {"Wyss", "W000"},     {"meier", "M600"},   {"B", "B000"},
        {"Lee-Lang", "L452"},  // the hyphen separates two L
        {"M\xc3\xbcller", "M460"},  // UTF-8 bytes are not coded and not case-mapped
        {"\xc3\x9c" "ber", "\xc3" "600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Four characters and the terminator. The question marks show whether the function wrote.
        char out[5] = "????";
        Buf name(c.name);
        EXPECT_EQ(Soundex(name.get(), out), 0);
        EXPECT_STREQ(out, c.key);
    }

    // A digit in the name returns 2, an empty or null argument 1, and neither writes to the
    // output. The null output is tested with the name that has a digit and still returns 1, so the
    // null check comes first.
    char out[5] = "????";
    Buf digit("Me1er"), empty("");
    EXPECT_EQ(Soundex(digit.get(), out), 2);
    EXPECT_STREQ(out, "????");
    EXPECT_EQ(Soundex(empty.get(), out), 1);
    EXPECT_EQ(Soundex(nullptr, out), 1);
    EXPECT_EQ(Soundex(digit.get(), nullptr), 1);
    EXPECT_STREQ(out, "????");
}

TEST(PersonCode, GetPersonCode) {
    // Unusable input still returns 0; the second character of the output tells what was wrong, as
    // a sum in hex: 1 surname, 2 first name, 4 birth date, 8 code. The row with surname, first
    // name and code all wrong gives 1+2+8 = 11, hence "ab". Only a total length that does not fit
    // returns 5: 4+4+8+4 = 20, 22 and 25 characters are hashed, 19 and 27 are not.
    struct Case {
        const char* what;
        std::string name, firstName, birthDate, code;
        int result;
        std::string out;  // "" : left unchanged
    } cases[] = {
        {"the example", "Meier", "Hans", "19800101", "1234", 0, kMeierHans},
        {"blanks around every input", "  Meier ", " Hans  ", " 19800101 ", "  1234  ", 0,
         kMeierHans},
        {"letter case", "MEIER", "hans", "19800101", "1234", 0, kMeierHans},
        {"another vowel after the first letter", "Maier", "Hens", "19800101", "1234", 0,
         kMeierHans},
        {"digit in surname, one-letter first name, short code", "Me1er", "H", "19800101", "123", 0,
         "ab" + k28Zeros},
        {"first name with a digit", "Meier", "Hans2", "19800101", "1234", 0, "a2" + k28Zeros},
        {"born before 1870", "Meier", "Hans", "18691231", "1234", 0, "a4" + k28Zeros},
        {"code of 10 characters", "Meier", "Hans", "19800101", "1234567890", 0, "a8" + k28Zeros},
        {"blank surname", "   ", "Hans", "19800101", "1234", 0, "a1" + k28Zeros},
        {"code of 9 characters: 25 hashed", "Meier", "Hans", "19800101", "123456789", 0,
         "a04284fc72465daf71e4d835a7fb65"},
        {"hyphenated date, 4-character code: 22 hashed", "Meier", "Hans", "1980-01-01", "1234", 0,
         "a07cc9b71c57e27f02285f9c4a14b0"},
        {"hyphenated date, 9-character code: 27 characters", "Meier", "Hans", "1980-01-01",
         "123456789", 5, ""},
        {"short date: 19 characters", "Meier", "Hans", "1980011", "1234", 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New copies for each row, as the call may shorten the texts it is given.
        Buf name(c.name), first(c.firstName), date(c.birthDate), code(c.code);
        char out[31] = "unchanged";
        EXPECT_EQ(getPersonCode(name.get(), first.get(), date.get(), code.get(), out), c.result);
        EXPECT_EQ(std::string(out), c.out.empty() ? "unchanged" : c.out);
    }

    // The date range includes its ends; its last day is today in local time.
    // Each row runs in the suite's zone and in the two farthest from UTC: at any
    // hour, the local date differs from UTC's in one of them. Run again should
    // midnight pass in between.
    struct Zone {
        // The sign in the Etc names is reversed: Etc/GMT-14 lies 14 hours ahead of UTC. The null
        // row keeps the zone as it is, and its offset is not checked.
        const char* tz;
        long offset;  // hours from UTC; checked, so that a missing zone does not pass as UTC
    } zones[] = {{nullptr, 0}, {"Etc/GMT-14", 14}, {"Etc/GMT+12", -12}};
    struct DateCase {
        const char* what;
        std::string date;  // a fixed date, or empty for daysFromToday
        int daysFromToday;
        const char* prefix;
    } dates[] = {
        {"first day", "18700101", 0, "a0"},
        {"today", "", 0, "a0"},
        {"tomorrow", "", 1, "a4"},
    };
    for (const Zone& z : zones) {
        // Lives for one pass of the loop, so the former zone is back before the next row sets its
        // own.
        std::optional<kvtest::ScopedTimeZone> zone;
        if (z.tz) {
            zone.emplace(z.tz);
            ASSERT_EQ(UtcOffsetHours(), z.offset) << z.tz << " unknown to the system";
        }
        for (const DateCase& c : dates) {
            SCOPED_TRACE(std::string(z.tz ? z.tz : "suite's zone") + ", " + c.what);
            std::string date, out, after;
            int result = -1;
            // If midnight passed between computing the date and the call, "tomorrow" would already
            // be today and give a0 instead of a4. The date is therefore computed again afterwards
            // and the pass repeated if it differs. A fixed date runs once.
            do {
                date = c.date.empty() ? LocalDate(c.daysFromToday) : c.date;
                Buf name("Meier"), first("Hans"), d(date), code("1234");
                char text[31] = {};
                result = getPersonCode(name.get(), first.get(), d.get(), code.get(), text);
                out = text;
                after = c.date.empty() ? LocalDate(c.daysFromToday) : c.date;
            } while (after != date);
            // The result is 0 for the refused date as well, so only the prefix tells the cases
            // apart.
            ASSERT_EQ(result, 0);
            EXPECT_EQ(out.substr(0, 2), c.prefix) << date;
            EXPECT_EQ(out.size(), 30u);
        }
    }
}

TEST(PersonCode, GetPersonCodeStripsCallerTextAndRejectsNull) {
    char name[] = "  Meier  ";
    char first[] = "Hans";
    char date[] = "19800101";
    char code[] = "1234";
    char out[31] = "unchanged";
    ASSERT_EQ(getPersonCode(name, first, date, code, out), 0);
    // Trailing blanks are cut off in the caller's own text, while leading ones are only skipped
    // and stay in it.
    EXPECT_STREQ(name, "  Meier");
    EXPECT_STREQ(out, kMeierHans.c_str());

    char keep[31] = "unchanged";
    EXPECT_EQ(getPersonCode(nullptr, first, date, code, keep), 1);
    EXPECT_EQ(getPersonCode(name, nullptr, date, code, keep), 1);
    EXPECT_EQ(getPersonCode(name, first, nullptr, code, keep), 1);
    EXPECT_EQ(getPersonCode(name, first, date, nullptr, keep), 1);
    EXPECT_EQ(getPersonCode(name, first, date, code, nullptr), 1);
    EXPECT_STREQ(keep, "unchanged");
}

// A patient code has 15 characters: "a0" and the last 13 hex digits of the SHA-0 of the stripped
// text. The digest of "abc" ends in c4d97f1edf880, which gives a0c4d97f1edf880. Blank text gives
// a1 and a single "0" gives a2, both filled up with zeros and both with result 0; "00" is hashed
// like other text.
TEST(PersonCode, GetPatientCode) {
    struct Case {
        const char* text;
        const char* out;
    } cases[] = {
        {"0", "a20000000000000"},
        {" 0 ", "a20000000000000"},
        {"00", "a0c95f290ef63a9"},
        {"", "a10000000000000"},
        {"    ", "a10000000000000"},
        {"abc", "a0c4d97f1edf880"},
        {"  abc  ", "a0c4d97f1edf880"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Buf text(c.text);
        char out[16] = {};
        EXPECT_EQ(getPatientCode(text.get(), out), 0);
        EXPECT_STREQ(out, c.out);
    }
    char out[16] = "unchanged";
    char text[] = "abc";
    EXPECT_EQ(getPatientCode(nullptr, out), 1);
    EXPECT_EQ(getPatientCode(text, nullptr), 1);
    EXPECT_STREQ(out, "unchanged");
}

// The result points past the leading blanks, while the buffer loses only its trailing ones. A text
// of blanks alone gives an empty result and is left as it was.
TEST(PersonCode, StripStrAndIsDigit) {
    struct Case {
        const char* in;
        const char* result;
        const char* buffer;  // the caller's text afterwards
    } cases[] = {
        {"  ab  ", "ab", "  ab"}, {"a b ", "a b", "a b"}, {" a", "a", " a"},
        {"a", "a", "a"},          {"   ", "", "   "},     {"", "", ""},
        {"\tx\t", "\tx\t", "\tx\t"},  // only the space character is a blank
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Buf text(c.in);
        EXPECT_STREQ(stripStr(text.get()), c.result);
        EXPECT_STREQ(text.get(), c.buffer);
    }

    // The range runs from -1, the usual EOF, to 255, and the result must be exactly 1 or 0, not
    // just non-zero.
    for (int c = -1; c < 256; ++c) EXPECT_EQ(isDigit(c), c >= '0' && c <= '9' ? 1 : 0) << c;

    // A group's index is the digit its letters get: S is in group 2, hence the 2 in H200. Group 0
    // holds the letters without a digit, and a null pointer after group 6 ends the table.
    ASSERT_NE(soundexTab[6], nullptr);
    EXPECT_STREQ(soundexTab[0], "AEIOUWYH");
    EXPECT_STREQ(soundexTab[2], "CSKGJQXZ");
    EXPECT_EQ(soundexTab[7], nullptr);
}
