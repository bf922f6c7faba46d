// The option stores: the INI file store's reading and writing, the store that
// keeps nothing, and the platform preferences store with its missing-option
// failure.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/Options.h"
#include "tests/support/CFSupport.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using dorvel::common::Path;
using dorvel::kolvan::CFStringCopyUTF8String;
using dorvel::kolvan::DummyOptions;
using dorvel::kolvan::IniOptions;
using dorvel::kolvan::MacAppOptions;
using dorvel::kolvan::OptionNotFoundException;

namespace {

// The display text of what the call throws; "" when it throws nothing.
std::string Thrown(const std::function<void()>& call) {
    // Only OptionNotFoundException is turned into text; another exception passes through and fails
    // the calling test. Callers compare with "" to ask whether the call threw, and with the full
    // text where the wording matters.
    try {
        call();
    } catch (const OptionNotFoundException& e) {
        return e.DisplayText();
    }
    return "";
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------- IniOptions

TEST(IniOptions, ValuesOfEverySectionLandInGlobalsAndSaveWritesThemInOrder) {
    kvtest::TempDir dir;
    const std::string file = dir.file("options.ini");
    // Each line is a case of its own: a value before any section, a trailing comment, a second
    // '=', a commented-out value, a section line that is never closed, and a line without '='.
    // Only b and c survive the reading.
    kvtest::WriteFile(file, "a=1\n[globals]\nb=2 # note\n[other]\nc=x=y\n#z=9\n[open\nd=4\n[x]\ne\n");
    IniOptions options{Path(file)};

    EXPECT_EQ(Thrown([&] { options.GetString("a"); }),
              "Option not found exception: option not found: a");  // before any section
    EXPECT_EQ(options.GetString("b"), "2 ");                         // the comment cut, the blank kept
    EXPECT_EQ(options.GetString("c"), "x=y");                        // from [other], held in globals
    EXPECT_EQ(options.Get("globals", "c"), "x=y");
    // Addresses are compared, not texts: a failed lookup returns a reference to the one notFound
    // object, which tells a missing value from a stored one with the same text. The section named
    // in the file is no longer a way to find c.
    EXPECT_EQ(&options.Get("other", "c"), &IniOptions::notFound);
    EXPECT_NE(Thrown([&] { options.GetString("z"); }), "");  // a comment line
    EXPECT_NE(Thrown([&] { options.GetString("d"); }), "");  // after a section line without ']'
    EXPECT_NE(Thrown([&] { options.GetString("e"); }), "");  // no '='

    options.Save();
    // Saving rewrites the file from what is held, so the comments, the section names and the lines
    // that were not taken are gone. The blank after 2 stays, and an empty line ends the section.
    EXPECT_EQ(kvtest::ReadFile(file), "[globals]\nb=2 \nc=x=y\n\n");
}

TEST(IniOptions, NumbersAndBooleans) {
    kvtest::TempDir dir;
    const std::string file = dir.file("options.ini");
    // The values probe the number parsing: " 42abc" gives 42, since a leading blank is skipped and
    // reading ends at the first letter; "true" and "abc" have no digits and give 0; 99999999999
    // exceeds an int and gives 0 instead of a wrapped or clamped number. A Boolean is true when
    // that number is not 0, so "true" reads as false and -7 as true.
    kvtest::WriteFile(file,
                      "[s]\nword=true\nzero=0\none=1\ntwo=2\nempty=\nmixed= 42abc\nletters=abc\n"
                      "big=99999999999\nneg=-7\ncr=5\r\n");
    IniOptions options{Path(file)};
    struct Row {
        const char* key;
        int as_int;  // INT_MIN: throws
        int as_bool;  // -1: throws
    } rows[] = {
        {"word", 0, 0},    {"zero", 0, 0},    {"one", 1, 1},     {"two", 2, 1},
        {"mixed", 42, 1},  {"letters", 0, 0}, {"big", 0, 0},     {"neg", -7, 1},
        {"cr", 5, 1},      {"empty", INT_MIN, -1}, {"missing", INT_MIN, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        // INT_MIN can mark a throwing row because no row expects it as a value. The empty value
        // falls in this group: "empty=" is reported just like a key that is not in the file.
        if (row.as_int == INT_MIN) {
            EXPECT_EQ(Thrown([&] { options.GetInt(row.key); }),
                      std::string("Option not found exception: option not found: ") + row.key);
        } else {
            EXPECT_EQ(options.GetInt(row.key), row.as_int);
        }
        if (row.as_bool < 0)
            EXPECT_NE(Thrown([&] { options.GetBool(row.key); }), "");
        else
            EXPECT_EQ(options.GetBool(row.key), row.as_bool == 1);
    }
    EXPECT_EQ(options.GetString("cr"), "5\r");  // a carriage return is part of the value

    options.Set("flag", true);
    options.Set("count", -12);
    // Set keeps numbers and Booleans as text, so true comes back as "1", a form that GetBool reads
    // as true again.
    EXPECT_EQ(options.GetString("flag"), "1");
    EXPECT_EQ(options.GetString("count"), "-12");
}

TEST(IniOptions, MissingFileIsAnEmptyStoreAndSaveCreatesIt) {
    kvtest::TempDir dir;
    const std::string file = dir.file("new.ini");
    // The capture has to start before the store is built, because the constructor already loads
    // the file and writes the warning then.
    kvtest::LogCapture log;
    IniOptions options{Path(file)};
    EXPECT_EQ(Count(log.Text(), "WARN  - 0 options_impl.cpp("), 1u) << log.Text();
    EXPECT_TRUE(log.Contains("IniOptions::Load: No such file or directory")) << log.Text();
    // Building the store over a missing file only warns; the file appears with the first Save.
    EXPECT_FALSE(kvtest::FileExists(file));

    options.Save();
    EXPECT_EQ(kvtest::ReadFile(file), "");  // a store without values writes an empty file
    options.Set("k", std::string("v"));
    options.Save();
    EXPECT_EQ(kvtest::ReadFile(file), "[globals]\nk=v\n\n");
}

TEST(IniOptions, ReadingStopsAtALineTooLongAndKeepsWhatCameBefore) {
    kvtest::TempDir dir;
    const std::string file = dir.file("long.ini");
    // "fits=" takes 5 characters, so 1018 more make a line of 1023, the longest the test expects
    // to be read. The next line has 1105 characters and ends the reading, so the lines after it
    // are lost although they are short.
    kvtest::WriteFile(file, "[g]\nbefore=1\nfits=" + std::string(1023 - 5, 'x') + "\nlong=" +
                                std::string(1100, 'y') + "\nafter=2\nlast=3");
    kvtest::LogCapture log;
    IniOptions options{Path(file)};
    EXPECT_EQ(options.GetString("before"), "1");
    EXPECT_EQ(options.GetString("fits").size(), 1018u);  // 1023 characters in all
    EXPECT_NE(Thrown([&] { options.GetString("long"); }), "");
    EXPECT_NE(Thrown([&] { options.GetString("after"); }), "");
    EXPECT_TRUE(log.Contains("IniOptions::Load: ")) << log.Text();

    // A last line without a line feed is read; Load merges into what is held.
    kvtest::WriteFile(file, "[g]\nlast=3");
    // The key last also stood in the first file, but behind the line that stopped the reading, so
    // the 3 can only come from this Load. The key before is absent from the new file and keeps its
    // old value.
    options.Load();
    EXPECT_EQ(options.GetString("last"), "3");
    EXPECT_EQ(options.GetString("before"), "1");
}

TEST(IniOptions, FailedSaveIsRecordedNotThrown) {
    kvtest::TempDir dir;
    IniOptions options{Path(dir.file("no/such/folder/o.ini"))};
    options.Set("k", std::string("v"));
    // Started after the store is built, so the capture leaves out what the constructor's own
    // failed load records.
    kvtest::LogCapture log;
    EXPECT_NO_THROW(options.Save());
    EXPECT_TRUE(log.Contains("IniOptions::save: ")) << log.Text();
}

// ---------------------------------------------------------------- DummyOptions

TEST(DummyOptions, KeepsNothingAndNeverThrows) {
    DummyOptions options;
    options.Set("k", std::string("v"));
    options.Set("n", 5);
    options.Set("b", false);
    EXPECT_EQ(options.GetString("k"), "");
    EXPECT_EQ(options.GetInt("n"), 0);
    // Set stored false just above, yet the answer is true: this store ignores what it is given and
    // answers with fixed values, "" for text, 0 for numbers and true for Booleans.
    EXPECT_TRUE(options.GetBool("b"));
    EXPECT_TRUE(options.GetBool("anything"));
    kvtest::LogCapture log;
    options.Load();
    options.Save();
    EXPECT_TRUE(log.Contains("DummyOptions::Load: ")) << log.Text();
    EXPECT_TRUE(log.Contains("DummyOptions::Save: ")) << log.Text();
}

// ---------------------------------------------------------------- MacAppOptions

TEST(MacAppOptions, MissingKeysThrowAndStoredValuesKeepTheirType) {
    kvtest::EngineEnv env;
    MacAppOptions options;
    options.Load();
    EXPECT_EQ(Thrown([&] { options.GetString("nothing"); }),
              "Option not found exception: option not found: nothing");
    EXPECT_NE(Thrown([&] { options.GetInt("nothing"); }), "");
    EXPECT_NE(Thrown([&] { options.GetBool("nothing"); }), "");

    options.Set("empty", std::string());
    EXPECT_EQ(options.GetString("empty"), "");  // stored, unlike an empty INI value
    options.Set("text", std::string("Z\xC3\xBCrich"));
    options.Set("number", -42);
    options.Set("on", true);
    options.Set("off", false);
    // Guards the choice of overload: in C++ a pointer converts to bool in preference to
    // std::string, so without an overload for C strings this call would store true.
    options.Set("literal", "a C string");  // the text, not a Boolean
    EXPECT_EQ(options.GetString("text"), "Z\xC3\xBCrich");
    EXPECT_EQ(options.GetInt("number"), -42);
    EXPECT_TRUE(options.GetBool("on"));
    EXPECT_FALSE(options.GetBool("off"));
    EXPECT_EQ(options.GetString("literal"), "a C string");

    // A value of another type: a number or Boolean read as text counts as
    // missing; a text read as a number or Boolean too; a number reads as a Boolean.
    EXPECT_NE(Thrown([&] { options.GetString("number"); }), "");
    EXPECT_NE(Thrown([&] { options.GetString("on"); }), "");
    EXPECT_NE(Thrown([&] { options.GetInt("text"); }), "");
    EXPECT_NE(Thrown([&] { options.GetBool("text"); }), "");
    // -42 reads as true because it is not 0; the conversion works in this direction only, as the
    // checks above show for text.
    EXPECT_TRUE(options.GetBool("number"));

    // Another store over the same domain sees the same values, also after a save.
    options.Save();
    MacAppOptions other;
    // The second store reads the value without a Load of its own.
    EXPECT_EQ(other.GetInt("number"), -42);
}

TEST(MacAppOptions, ANumberBeyondThirtyTwoBitsIsNotWrapped) {
    kvtest::EngineEnv env;
    // The value is 4294967297, whose low 32 bits are 1, so a plain narrowing would return a
    // believable ID instead of failing. The cast comes first because shifting a 32-bit int by 32
    // is undefined.
    int64_t big = (int64_t(1) << 32) + 1;  // would wrap to 1
    kvtest::CF number(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
    kvtest::CF key(kvtest::Str("trustCenterID")), domain(kvtest::Str("ch.dorvel.kolvan"));
    // The number is put into the preferences directly, past the store's Set. Key and domain must
    // be the ones the store reads, or GetInt would report the option as not found, not as
    // unparsable.
    CFPreferencesSetAppValue(key.str(), number.ref, domain.str());
    MacAppOptions options;
    EXPECT_EQ(Thrown([&] { options.GetInt("trustCenterID"); }),
              "Option not found exception: option is unparsable: trustCenterID");
}

TEST(MacAppOptions, EveryOperationWritesItsRecord) {
    kvtest::EngineEnv env;
    MacAppOptions options;
    kvtest::LogCapture log;
    options.Set("k", std::string("v"));
    options.Set("n", 7);
    options.Set("b", true);
    options.GetString("k");
    options.GetInt("n");
    options.GetBool("b");
    options.Load();
    options.Save();
    const std::string text = log.Text();
    for (const char* record :
         {"DEBUG - 0 options_impl.cpp(", "MacOptions::Set: k:v\n", "MacOptions::Set: n:7\n",
          "MacOptions::Set: b:1\n", "MacOptions::Get (string): k\n", "MacOptions::Get (int): n\n",
          "MacOptions::Get (bool): b\n", "MacOptions::Load: \n", "MacOptions::Save: \n"})
        EXPECT_NE(text.find(record), std::string::npos) << record << "\n" << text;
    // Three Set, three Get, one Load and one Save make 8 records. The exact count also catches an
    // operation that logs twice, which the searches above would miss.
    EXPECT_EQ(Count(text, "options_impl.cpp("), 8u) << text;
}

// ---------------------------------------------------------------- conversion

TEST(CFStringCopyUTF8String, ConvertsTheWholeString) {
    // A CFString's length counts UTF-16 units, not bytes: the rows have 0, 6, 3 and 11 units but
    // need 0, 7, 9 and 13 bytes. The last begins with a character of two units and four bytes. A
    // buffer sized by the unit count would cut all but the empty one.
    struct Row {
        const char* text;
        size_t bytes;
    } rows[] = {
        {"", 0},
        {"Z\xC3\xBCrich", 7},                           // six letters, one outside ASCII
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 9},    // three characters of three bytes
        {"\xF0\x9D\x84\x9E and more", 13},              // beyond the 16-bit plane
    };
    for (const Row& row : rows) {
        kvtest::CF s(kvtest::Str(row.text));
        // Stops here on null because the conversion turns null into "", which would let the empty
        // row pass without a string to convert.
        ASSERT_NE(s.ref, nullptr) << row.text;
        const std::string out = CFStringCopyUTF8String(s.str());
        EXPECT_EQ(out, row.text);
        EXPECT_EQ(out.size(), row.bytes);
    }
    EXPECT_EQ(CFStringCopyUTF8String(nullptr), "");
}
