// Reading the daily message logs: the line format as the engine writes it
// (ISO-8859-1, seven '|'-separated fields, header lines), which log an
// invoice's records come from, and the viewer's cell texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/DailyLog.h"
#include "app/Strings.h"
#include "tests/support/TestSupport.h"

namespace {

using kvapp::LogEntry;

// Puts the seven fields back together with '|' in the order of a log line, so one string
// comparison checks them all. Numbers come out in plain form: a field read from "+2" prints as 2,
// one read from nothing as 0. toStdString() gives UTF-8, which is why a name with the single byte
// FC in the input is expected with C3 BC.
std::string Row(const LogEntry& e) {
    return std::to_string(e.time) + "|" + std::to_string(e.level) + "|" + std::to_string(e.cls) + "|" +
           std::to_string(e.origin) + "|" + std::to_string(e.number) + "|" + e.file.toStdString() + "|" +
           e.text.toStdString();
}

TEST(DailyLog, ParsesLines) {
    // Number fields never make a line fail: "x" and an empty field read as 0, "7z" as 7. Values
    // too wide for 32 bits keep their low 32 bits: 4294967298 is 2^32 + 2 and reads as 2, and
    // 18446744073709551615 is 2^64 - 1 and reads as -1. Literals such as "R\xFC" "ckweisung" are
    // split because a hex escape takes in every hex digit after it, and 'c' and 'f' are hex
    // digits.
    const struct {
        std::string line;
        const char* expected;  // the fields read back; null: no message line
    } cases[] = {
        {"1365500000|2|2|4|3|a.xml|Datei nicht kopiert", "1365500000|2|2|4|3|a.xml|Datei nicht kopiert"},
        // An event without a file name keeps its text in the text column.
        {"1365500000|1|2|0|0||Einlesen gestartet", "1365500000|1|2|0|0||Einlesen gestartet"},
        {"1365500000|1|2|4|2|a.xml|", "1365500000|1|2|4|2|a.xml|"},
        {"||||||", "0|0|0|0|0||"},
        // A Trust Center's text with '|' in it runs to the end of the line.
        {"1|3|2|4|17|a.xml|Fehler | Zeile 3 | Feld ZSR", "1|3|2|4|17|a.xml|Fehler | Zeile 3 | Feld ZSR"},
        // ISO-8859-1: one byte per letter.
        {"1|2|2|4|3|R\xFC" "ckweisung.xml|Pr\xFC" "fung fehlgeschlagen",
         "1|2|2|4|3|R\xC3\xBC" "ckweisung.xml|Pr\xC3\xBC" "fung fehlgeschlagen"},
        // A code the engine wrote unsigned reads back as the code it was.
        {"1|3|0|0|18446744073709551615||x", "1|3|0|0|-1||x"},
        {"1|3|0|0|4294967298||x", "1|3|0|0|2||x"},
        {"-5|+2|x|7z|-3|f|t", "-5|2|0|7|-3|f|t"},
        {"1|2|2|4|3|a.xml", nullptr},
        {"KVQ: Kolvan Tamber V4.2.0 / Linux 6.1.0 (x86_64)", nullptr},
        {"KVQ: a|b|c|d|e|f|g", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // A new entry for each case, so that no field left from the line before can make a
        // comparison pass.
        LogEntry entry;
        const bool ok = kvapp::ParseLogLine(c.line, entry);
        EXPECT_EQ(ok, c.expected != nullptr) << c.line;
        // Both conditions are needed: if a line expected to be refused is accepted, the check
        // above has already failed, and comparing a std::string with a null pointer would be
        // undefined.
        if (ok && c.expected) {
            EXPECT_EQ(Row(entry), c.expected) << c.line;
        }
    }
}

// GoogleTest builds a new fixture object for each test, and with it a new dir, so several tests
// can write a log named 2013-04-09.log.
class DailyLogFile : public ::testing::Test {
protected:
    // The bytes are passed on as given, with no line end added, so a test decides itself whether
    // its last line is terminated. Returns the full path, ready for ReadDailyLog.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = dir.file(name);
        kvtest::WriteFile(path, bytes);
        return path;
    }
    kvtest::TempDir dir;
};

TEST_F(DailyLogFile, ReadsMessagesInFileOrderWithoutHeaders) {
    // Long enough to show a reader that cuts or splits lines at a fixed buffer of a few kilobytes.
    const std::string longText(5000, 'x');
    // One file with the awkward cases together: a header at the top and another between messages,
    // one line ending in CR LF, one very long line, and a last line with no line end. Six lines,
    // two of them headers, leave four messages.
    const std::string path = Write("2013-04-09.log",
                                   "KVQ: Kolvan Tamber V4.2.0 / Linux\n"
                                   "1365500001|1|2|0|0||Einlesen gestartet\n"
                                   "1365500002|1|2|0|2|a.xml|kopiert\r\n"
                                   "1365500003|1|2|0|2|b.xml|" + longText + "\n"
                                   "KVQ: Kolvan Tamber V4.2.0 / Linux\n"
                                   "1365500004|1|2|0|2|c.xml|kopiert");
    const std::vector<LogEntry> all = kvapp::ReadDailyLog(QString::fromStdString(path));
    // ASSERT and not EXPECT, because the lines below index into the vector.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].time, 1365500001);
    // The line ended in "\r\n"; the carriage return must not stay on the text.
    EXPECT_EQ(all[1].text, QStringLiteral("kopiert"));
    EXPECT_EQ(all[2].text.size(), qsizetype(longText.size()));
    // The unterminated last line counts as a message too.
    EXPECT_EQ(all[3].file, QStringLiteral("c.xml"));

    const std::vector<LogEntry> one = kvapp::ReadDailyLog(QString::fromStdString(path), QStringLiteral("b.xml"));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].time, 1365500003);
    // The filter is case-sensitive: "B.xml" does not find the record of "b.xml".
    EXPECT_TRUE(kvapp::ReadDailyLog(QString::fromStdString(path), QStringLiteral("B.xml")).empty());
    // A log that does not exist gives an empty list, the same result as a log without matching
    // records.
    EXPECT_TRUE(kvapp::ReadDailyLog(QString::fromStdString(dir.file("missing.log"))).empty());
}

TEST_F(DailyLogFile, FilterMatchesNamesWrittenInIsoLatin1) {
    // The file holds é as the single byte E9, while the filter below is built from the UTF-8 pair
    // C3 A9. They match only if the log's bytes are decoded before names are compared.
    const std::string path = Write("2013-04-09.log", "1|3|2|1|10|R\xE9" "sum\xE9.xml|ung\xFCltig\n2|1|2|1|2|other.xml|ok\n");
    const std::vector<LogEntry> rows =
        kvapp::ReadDailyLog(QString::fromStdString(path), QString::fromUtf8("R\xC3\xA9sum\xC3\xA9.xml"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, QString::fromUtf8("ung\xC3\xBCltig"));
}

// The engine writes a '|' or a control character of a name as a blank: the
// file's own records are found all the same.
TEST_F(DailyLogFile, FilterMatchesNamesWithSeparatorsOrControlCharacters) {
    // The name below has four characters that become blanks: '|', escape, tab and U+0085, which is
    // two bytes in UTF-8 but one blank here. So "a|b", escape, tab, "c", U+0085, ".xml" is logged
    // as "a b  c .xml". The second line must not match: its unreplaced '|' ends the file field
    // after "a", leaving "b.xml|ok" as text.
    const std::string path = Write("2013-04-09.log", "1|3|2|1|10|a b  c .xml|ung\xFCltig\n2|1|2|1|2|a|b.xml|ok\n");
    const std::vector<LogEntry> rows =
        kvapp::ReadDailyLog(QString::fromStdString(path), QString::fromUtf8("a|b\x1B\t" "c\xC2\x85.xml"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].time, 1);
}

TEST_F(DailyLogFile, ReadsALongPath) {
    std::string folder = dir.path();
    // Each pass adds 61 characters, a slash and a name of 60, until the folder has at least 700.
    // The length comes from depth, since file systems commonly limit a single name to 255 bytes.
    while (folder.size() < 700) {
        folder += "/" + std::string(60, 'd');
        ASSERT_EQ(kvtest::RunCommand("mkdir -p " + kvtest::ShellQuote(folder)), 0);
    }
    const std::string path = folder + "/2013-04-09.log";
    kvtest::WriteFile(path, "1|1|2|0|0||x\n");
    EXPECT_EQ(kvapp::ReadDailyLog(QString::fromStdString(path)).size(), 1u);
}

TEST(DailyLog, SourceOfADocument) {
    const QString work = QStringLiteral("/w/Kolvan-Tamber/");
    // The name of the folder directly above a document picks the log: err/2013-04-09/a.xml leads
    // to logs/2013-04-09.log, and err/a.xml, with no day folder, to logs/err.log. The file name
    // becomes the filter. A daily log is its own source and has no filter. Without a work folder
    // the path is empty, but the filter is still set.
    const struct {
        const char* path;
        const char* type;
        QString workDir;
        const char* expectedPath;
        const char* expectedFilter;  // null: none
    } cases[] = {
        {"/w/Kolvan-Tamber/err/2013-04-09/a.xml", kvapp::kInvoiceLogType, work,
         "/w/Kolvan-Tamber/logs/2013-04-09.log", "a.xml"},
        {"/w/Kolvan-Tamber/responses-archive/2013-04-10/r 1.xml", kvapp::kInvoiceLogType, work,
         "/w/Kolvan-Tamber/logs/2013-04-10.log", "r 1.xml"},
        {"/w/Kolvan-Tamber/logs/2013-04-09.log", kvapp::kDailyLogType, work, "/w/Kolvan-Tamber/logs/2013-04-09.log",
         nullptr},
        {"/w/Kolvan-Tamber/err/a.xml", kvapp::kInvoiceLogType, work, "/w/Kolvan-Tamber/logs/err.log", "a.xml"},
        {"/w/a.xml", kvapp::kInvoiceLogType, QString(), "", "a.xml"},
    };
    for (const auto& c : cases) {
        const kvapp::LogSource s =
            kvapp::LogSourceFor(QString::fromUtf8(c.path), QString::fromLatin1(c.type), c.workDir);
        EXPECT_EQ(s.path.toStdString(), c.expectedPath) << c.path;
        // isNull() and not isEmpty(): a null QString stands for "no filter", which Qt keeps apart
        // from an empty string.
        EXPECT_EQ(s.filter.isNull(), c.expectedFilter == nullptr) << c.path;
        if (c.expectedFilter) {
            EXPECT_EQ(s.filter.toStdString(), c.expectedFilter) << c.path;
        }
    }
    EXPECT_EQ(kvapp::DocumentTypeFor(QStringLiteral("/w/logs/2013-04-09.log")), QLatin1String(kvapp::kDailyLogType));
    EXPECT_EQ(kvapp::DocumentTypeFor(QStringLiteral("/w/err/2013-04-09/a.xml")),
              QLatin1String(kvapp::kInvoiceLogType));
}

TEST(DailyLog, CellTexts) {
    // The expected names are German, so the language is set before the first cell text is asked
    // for.
    kvapp::SetLanguage(kvapp::Language::German);
    LogEntry e;
    ASSERT_TRUE(kvapp::ParseLogLine("1365500000|2|2|4|3|a.xml|Datei nicht kopiert", e));
    // TZ=Europe/Zurich: 1365500000 is 2013-04-09 11:33:20 local time.
    const std::vector<std::string> expected = {"11:33:20", "Warnung", "Modul",           "Senden",
                                               "3",        "a.xml",   "Datei nicht kopiert"};
    // Columns 0 to 6 follow the order of the fields in a log line.
    for (int column = 0; column < 7; ++column)
        EXPECT_EQ(kvapp::LogCellText(e, column).toStdString(), expected[size_t(column)]) << column;
    // A column on either side of 0 to 6 gives this fixed text and does not throw.
    EXPECT_EQ(kvapp::LogCellText(e, 7), QStringLiteral("Invalid fieldID"));
    EXPECT_EQ(kvapp::LogCellText(e, -1), QStringLiteral("Invalid fieldID"));

    const struct {
        int level, cls, origin;
        const char* names;
    } names[] = {
        {0, 0, 0, "Debug System Einlesen"},
        {4, 3, 8, "Fataler Fehler Anzahl Antworten schreiben"},
        {9, 4, 9, "???? ???? ????"},
        {-1, -1, -1, "???? ???? ????"},
    };
    // Only the three codes change in e; columns 1 to 3 are then joined with blanks and compared as
    // one string.
    for (const auto& n : names) {
        e.level = n.level;
        e.cls = n.cls;
        e.origin = n.origin;
        EXPECT_EQ((kvapp::LogCellText(e, 1) + " " + kvapp::LogCellText(e, 2) + " " + kvapp::LogCellText(e, 3))
                      .toStdString(),
                  n.names);
    }
}

}  // namespace
