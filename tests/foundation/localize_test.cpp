#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Localize.h"
#include "foundation/Utf8String.h"

using dorvel::common::kMessageCount;
using dorvel::common::Localize;
using dorvel::common::LocalizedString;
namespace tables = dorvel::common;

namespace {

class LocalizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Localize::addStringTable("de", tables::de);
        Localize::addStringTable("fr", tables::fr);
        Localize::setCurrentLang("de");
    }
};

// The printf conversions of a text, e.g. "sdd"; "%%" is no conversion.
std::string Conversions(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '\0') break;
        if (*p != '%') out += *p;
    }
    return out;
}

bool IsWellFormedUtf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        std::size_t n = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : 3;
        if (*p >= 0x80 && (*p < 0xC2 || *p > 0xF4)) return false;
        ++p;
        for (; n > 0; --n, ++p)
            if ((*p & 0xC0) != 0x80) return false;
    }
    return true;
}

TEST(LocalizeFresh, NothingSelectedGivesEmptyText) {
    // Checked in a freshly started copy of this program, before anything is
    // registered or selected.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool empty = std::strcmp(Localize::getString(0), "") == 0 &&
                         std::strcmp(Localize::getString(28), "") == 0;
            Localize::addStringTable("de", tables::de);
            empty = empty && std::strcmp(Localize::getString(0), "") == 0;
            std::exit(empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MessageTables, EntriesArePositionedWellFormedAndTakeTheirArguments) {
    // The engine fills these with printf; any other text must carry no conversion.
    const std::pair<int, std::string> formats[] = {{4, "ss"}, {9, "d"}, {27, "s"}, {28, "sdd"}, {62, "s"}};
    for (const LocalizedString* table : {tables::de, tables::fr}) {
        for (std::size_t i = 0; i < kMessageCount; ++i) {
            SCOPED_TRACE((table == tables::de ? "de " : "fr ") + std::to_string(i));
            EXPECT_EQ(table[i].id, static_cast<int32_t>(i));
            ASSERT_NE(table[i].text, nullptr);
            EXPECT_TRUE(IsWellFormedUtf8(table[i].text));
            std::string expected;
            for (const auto& f : formats)
                if (f.first == static_cast<int>(i)) expected = f.second;
            EXPECT_EQ(Conversions(table[i].text), expected);
        }
    }
}

TEST_F(LocalizeTest, LookupsInBothLanguages) {
    EXPECT_STREQ(Localize::getString(0), "Kolvan");
    EXPECT_STREQ(Localize::getString(19), "\xC3\x9C" "berpr\xC3\xBC" "fen");
    EXPECT_STREQ(Localize::getString(28), "%s abgeschlossen: %d kopiert, %d fehlerhafte Rechnungsdateien");
    EXPECT_STREQ(Localize::getString(47), "");

    Localize::setCurrentLang("fr");
    EXPECT_STREQ(Localize::getString(28), "%s t\xC3\xA9rmin\xC3\xA9: %d copi\xC3\xA9s, %d erreurs dans les fichiers des factures");
    EXPECT_STREQ(Localize::getString(37), "Unerwartete Datei");
    EXPECT_STREQ(Localize::getString(47), "Fichier inattendu");

    for (const char* lang : {"de", "fr"}) {
        SCOPED_TRACE(lang);
        Localize::setCurrentLang(lang);
        for (int id : {38, 39, 40, 42}) EXPECT_STREQ(Localize::getString(id), "") << id;
        EXPECT_STREQ(Localize::getString(41), Localize::getString(24));
        EXPECT_STRNE(Localize::getString(24), "");
    }

    // The message log is written in ISO-8859-1: every text of both tables
    // converts without losing a character.
    for (const LocalizedString* table : {tables::de, tables::fr})
        for (std::size_t i = 0; i < kMessageCount; ++i) {
            const dorvel::common::Utf8String u(table[i].text, dorvel::common::Utf8String::Detect);
            EXPECT_EQ(u.ISO().size(), u.ISOsize()) << i;
            EXPECT_EQ(dorvel::common::Utf8String(u.ISO(), dorvel::common::Utf8String::Iso).UTF8(),
                      table[i].text) << i;
        }
}

TEST_F(LocalizeTest, NumbersOutsideTheTableGiveEmptyText) {
    for (const char* lang : {"de", "fr"}) {
        Localize::setCurrentLang(lang);
        for (int id : {-1, int(kMessageCount), int(kMessageCount) + 1, 1000, INT32_MIN, INT32_MAX})
            EXPECT_STREQ(Localize::getString(id), "") << lang << id;
        EXPECT_STRNE(Localize::getString(int(kMessageCount) - 1), "");
    }

    // A shorter table is bounded by its own size.
    static const LocalizedString shortTable[] = {{0, "null"}, {1, "eins"}};
    Localize::addStringTable("xs", shortTable);
    Localize::setCurrentLang("xs");
    EXPECT_STREQ(Localize::getString(1), "eins");
    EXPECT_STREQ(Localize::getString(2), "");
}

TEST_F(LocalizeTest, UnknownCodeDropsTheSelection) {
    for (const char* code : {"it", "DE", "de ", "d", "", "fr_CH"}) {
        Localize::setCurrentLang("fr");
        ASSERT_STREQ(Localize::getString(18), "Lire");
        Localize::setCurrentLang(code);
        EXPECT_STREQ(Localize::getString(18), "") << '"' << code << '"';
    }
    Localize::setCurrentLang(nullptr);
    EXPECT_STREQ(Localize::getString(18), "");
}

TEST_F(LocalizeTest, ReplacingATableTakesEffectOnTheNextSelection) {
    static LocalizedString other[kMessageCount];
    for (std::size_t i = 0; i < kMessageCount; ++i) other[i] = {static_cast<int32_t>(i), "anders"};

    Localize::addStringTable("de", other);
    EXPECT_STREQ(Localize::getString(18), "Einlesen");  // selection unchanged
    Localize::setCurrentLang("de");
    EXPECT_STREQ(Localize::getString(18), "anders");
    Localize::setCurrentLang("fr");
    EXPECT_STREQ(Localize::getString(18), "Lire");

    Localize::addStringTable("de", tables::de);
    Localize::setCurrentLang("de");
    EXPECT_STREQ(Localize::getString(18), "Einlesen");
}

TEST_F(LocalizeTest, SwitchingFromSeveralThreads) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;

    for (int w = 0; w < 3; ++w)
        threads.emplace_back([w, &stop] {
            const char* codes[] = {"de", "fr", "none"};
            for (int i = 0; !stop.load(); ++i) Localize::setCurrentLang(codes[(i + w) % 3]);
        });
    threads.emplace_back([&stop] {
        static const LocalizedString it[] = {{0, "Kolvan"}};
        while (!stop.load()) Localize::addStringTable("it", it);
    });
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([r, &wrong] {
            for (int i = 0; i < 200000; ++i) {
                const int id = (i + r) % (static_cast<int>(kMessageCount) + 2) - 1;  // -1 .. kMessageCount
                const char* text = Localize::getString(id);
                const bool inTable = id >= 0 && id < static_cast<int>(kMessageCount);
                const bool ok = text != nullptr &&
                                (std::strcmp(text, "") == 0 ||
                                 (inTable && (text == tables::de[id].text || text == tables::fr[id].text)));
                if (!ok) ++wrong;
            }
        });
    for (std::size_t i = 4; i < threads.size(); ++i) threads[i].join();
    stop = true;
    for (std::size_t i = 0; i < 4; ++i) threads[i].join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
