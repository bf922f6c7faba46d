#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/DuplicateLog.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/ScopedClock.h"
#include "tests/support/SyscallFilters.h"
#include "tests/support/TestSupport.h"

using dorvel::kolvan::DuplicateLog;
using dorvel::kolvan::SimpleInvoice;

namespace {

constexpr std::time_t kNow = 1700000000;
const std::string kHeader = "kvdl-1.1\n";

std::shared_ptr<SimpleInvoice> Invoice(const std::string& id, const std::string& amount,
                                       const std::string& timestamp = "1699990000",
                                       const std::string& ean = "7601000000001",
                                       const std::string& zsr = "Z123456", bool storno = false) {
    return std::make_shared<SimpleInvoice>(id, amount, timestamp, "2023-11-01", "01-12345-6", ean, zsr,
                                           storno);
}

// The line the log writes for a summary added at the given time.
std::string LineOf(const SimpleInvoice& s, std::time_t time) {
    return s.get_id() + "|" + s.get_amount() + "|" + std::to_string(time) + "|" + s.get_zsr() + "|" +
           s.get_ean() + "|" + s.get_timestamp() + "|" + (s.get_storno() ? "1" : "0") + "\n";
}

class DuplicateLogTest : public ::testing::Test {
protected:
    std::string Read() const { return kvtest::ReadFile(path_); }
    void Write(const std::string& content) const { kvtest::WriteFile(path_, content); }
    // Whether the file was replaced (rather than left as it was) while the
    // action ran: a second link to the old file tells.
    template <class Action>
    bool Replaces(Action action) const {
        const std::string link = dir_.file("old");
        EXPECT_EQ(0, ::link(path_.c_str(), link.c_str()));
        action();
        struct stat st {};
        stat(path_.c_str(), &st);
        std::remove(link.c_str());
        return st.st_nlink == 1;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    kvtest::TempDir dir_;
    kvtest::ScopedClock clock_{kNow};
    kvtest::LogCapture log_;
    const std::string path_ = dir_.file("kolvan.log");
};

// One line of a file as Load takes it, shown by the line the next save writes
// for it (nothing when the line holds no entry).
TEST_F(DuplicateLogTest, LoadTakesEachLineByItsFields) {
    struct Row {
        const char* name;
        std::string line;
        std::string written;
    };
    const std::string t = std::to_string(kNow - 100);
    const std::string d = DuplicateLog::DigestOf("the delivered bytes");
    std::string upper = d;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Row> rows = {
        {"all fields", "A1|100.00|" + t + "|Z1|7601|1699990000|1", "A1|100.00|" + t + "|Z1|7601|1699990000|1"},
        {"a digest", "A1|5|" + t + "|Z1|E|TS|1|" + d, "A1|5|" + t + "|Z1|E|TS|1|" + d},
        {"a digest after an empty ZSR", "A1|5|" + t + "||E|TS|0|" + d, "A1|5|" + t + "||E|TS|0|" + d},
        {"a digest cut short (a write cut off)", "A1|5|" + t + "|Z1|E|TS|1|" + d.substr(0, 63),
         "A1|5|" + t + "|Z1|E|TS|1"},
        {"a digest in upper case", "A1|5|" + t + "|Z1|E|TS|1|" + upper, "A1|5|" + t + "|Z1|E|TS|1"},
        {"a digest and a ninth field", "A1|5|" + t + "|Z1|E|TS|1|" + d + "|x", "A1|5|" + t + "|Z1|E|TS|1"},
        {"empty ZSR", "A1|100.00|" + t + "||7601|1699990000|0", "A1|100.00|" + t + "||7601|1699990000|0"},
        {"empty EAN and ZSR", "A1|100.00|" + t + "|||1699990000|0", "A1|100.00|" + t + "|||1699990000|0"},
        {"only ID, Amount, time and flag", "A1|100.00|" + t + "||||0", "A1|100.00|" + t + "||||0"},
        {"empty ID", "|100.00|" + t + "|Z1|7601|1699990000|0", "|100.00|" + t + "|Z1|7601|1699990000|0"},
        {"a trailing CR", "A1|5|" + t + "|Z1|E|TS|1\r", "A1|5|" + t + "|Z1|E|TS|1"},
        {"eight fields: the eighth ignored", "A1|5|" + t + "|Z1|E|TS|1|more", "A1|5|" + t + "|Z1|E|TS|1"},
        {"earlier form: a doubled separator", "A1||5|" + t + "|Z1|E|TS|1", "A1|5|" + t + "|Z1|E|TS|1"},
        {"earlier form: a leading separator", "|A1|5|" + t + "|Z1|E|TS|1", "A1|5|" + t + "|Z1|E|TS|1"},
        {"a CR inside a value", "A1|5|" + t + "|Z\rX|E|TS|0", "A1|5|" + t + "|Z X|E|TS|0"},
        {"time after blanks, with a tail", "A1|5| " + t + "s|Z1|E|TS|0", "A1|5|" + t + "|Z1|E|TS|0"},
        {"flag 01", "A1|5|" + t + "|Z1|E|TS|01", "A1|5|" + t + "|Z1|E|TS|1"},
        {"flag 2", "A1|5|" + t + "|Z1|E|TS|2", "A1|5|" + t + "|Z1|E|TS|0"},
        {"flag true", "A1|5|" + t + "|Z1|E|TS|true", "A1|5|" + t + "|Z1|E|TS|0"},
        {"six fields", "A1|5|" + t + "|Z1|E|TS", ""},
        {"time not a number", "A1|5|later|Z1|E|TS|0", ""},
        {"empty time", "A1|5||Z1|E|TS|0", ""},
        {"negative time", "A1|5|-" + t + "|Z1|E|TS|0", ""},
        {"time too large for any clock", "A1|5|99999999999999999999|Z1|E|TS|0", ""},
        {"empty line", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Write(kHeader + row.line + "\n");
        DuplicateLog log(path_);
        ASSERT_TRUE(log.Load());
        EXPECT_EQ(row.written.empty() ? 0u : 1u, log.size());
        ASSERT_TRUE(log.Save());
        EXPECT_EQ(kHeader + row.written + (row.written.empty() ? "" : "\n"), Read());
    }
}

TEST_F(DuplicateLogTest, LoadAnswersFalseForAFileThatIsNoLog) {
    const std::string line = "A1|5|" + std::to_string(kNow - 100) + "|Z1|E|TS|0\n";
    struct Row {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool loads;
        size_t entries;
    };
    const std::vector<Row> rows = {
        {"missing", std::nullopt, false, 0},
        {"empty", "", false, 0},
        {"another version", "kvdl-1.2\n" + line, false, 0},
        {"upper case", "KVDL-1.1\n" + line, false, 0},
        {"header cut", "kvdl-1.", false, 0},
        {"foreign text", "<?xml version=\"1.0\"?>\n" + line, false, 0},
        {"header alone, no LF", "kvdl-1.1", true, 0},
        {"header with more on its line", "kvdl-1.1 written by hand\n" + line, true, 1},
        {"header line over 1023 characters", "kvdl-1.1" + std::string(2000, 'x') + "\n" + line, true, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(path_.c_str());
        if (row.content) Write(*row.content);
        DuplicateLog log(path_);
        EXPECT_EQ(row.loads, log.Load());
        EXPECT_EQ(row.entries, log.size());
        // Loading never writes.
        EXPECT_EQ(row.content.has_value(), kvtest::FileExists(path_));
        if (row.content) {
            EXPECT_EQ(*row.content, Read());
        }
    }
}

TEST_F(DuplicateLogTest, ALongLineDoesNotEndTheReading) {
    const std::string t = std::to_string(kNow - 100);
    const std::string long_id(2000, 'L');
    Write(kHeader + "A1|5|" + t + "|Z1|E|TS|0\n" + std::string(5000, 'x') + "\n" + long_id + "|6|" + t +
          "|Z1|E|TS|0\nC1|7|" + t + "|Z1|E|TS|0\n");
    DuplicateLog log(path_);
    ASSERT_TRUE(log.Load());
    EXPECT_EQ(3u, log.size());
    EXPECT_TRUE(log.Exists(Invoice("A1", "5", "TS", "E", "Z1")));
    EXPECT_TRUE(log.Exists(Invoice(long_id, "6", "TS", "E", "Z1")));
    EXPECT_TRUE(log.Exists(Invoice("C1", "7", "TS", "E", "Z1")));
    EXPECT_TRUE(log_.Contains("WARN  - 0 duplicate_log.cpp("));
    EXPECT_TRUE(log_.Contains("[1 line(s) without an entry skipped, first 3]"));
}

// Between saves the file holds its earlier lines and then the added ones in
// the order added; a load of that gives the same entries, and a save puts
// them in order.
TEST_F(DuplicateLogTest, AddedEntriesAreAppendedAndReadBackAlike) {
    const std::vector<std::shared_ptr<SimpleInvoice>> invoices = {
        Invoice("M-2", "10.00"),
        Invoice("B-7", "20.00", "1699990000", "7601000000001", ""),                    // no ZSR
        Invoice("K-1", "30.00", "1699990000", "", "Z123456"),                          // no EAN
        Invoice("A-9", "40.00", "", "", "", true),                                     // ID and Amount only
        Invoice("M-2", "10.00", "1699990000", "7601000000001", "Z123456", true),      // its cancellation
    };
    std::string appended = kHeader;
    std::map<std::string, std::string> ordered;  // by ID; one line per ID but M-2
    {
        DuplicateLog log(path_);
        EXPECT_FALSE(log.Load());
        for (size_t i = 0; i < invoices.size(); ++i) {
            clock_.Set(kNow + std::time_t(i));
            ASSERT_TRUE(log.Add(invoices[i]));
            appended += LineOf(*invoices[i], kNow + std::time_t(i));
            ordered[invoices[i]->get_id()] += LineOf(*invoices[i], kNow + std::time_t(i));
            EXPECT_EQ(appended, Read());
        }
    }
    std::string in_order = kHeader;
    for (const auto& [id, lines] : ordered) in_order += lines;

    DuplicateLog loaded(path_);
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(invoices.size(), loaded.size());
    for (const auto& invoice : invoices) EXPECT_TRUE(loaded.Exists(invoice)) << invoice->ToString();
    EXPECT_TRUE(Replaces([&] { ASSERT_TRUE(loaded.Save()); }));
    EXPECT_EQ(in_order, Read());
    EXPECT_EQ(std::vector<std::string>{"kolvan.log"}, Names());

    // A file in order is not written again, neither by the same log nor by the
    // next process.
    EXPECT_FALSE(Replaces([&] { EXPECT_TRUE(loaded.Save()); }));
    DuplicateLog again(path_);
    ASSERT_TRUE(again.Load());
    EXPECT_FALSE(Replaces([&] { EXPECT_TRUE(again.Save()); }));
    EXPECT_EQ(in_order, Read());
}

// The entry of a delivered document names its bytes by their SHA-256, in its
// own line; the next process knows that document again, and only it.
TEST_F(DuplicateLogTest, ADeliveredEntryNamesItsBytes) {
    // The SHA-256 of "abc" (FIPS 180-2, appendix B.1).
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", DuplicateLog::DigestOf("abc"));
    const std::string sent = DuplicateLog::DigestOf("<invoice>sent</invoice>");
    const std::string other = DuplicateLog::DigestOf("<invoice>transformed again</invoice>");
    const auto a = Invoice("A1", "5"), old = Invoice("B1", "6");
    {
        DuplicateLog log(path_);
        log.Load();
        const std::uint64_t before = log.Mark();
        ASSERT_TRUE(log.AddDelivered(a, sent));
        ASSERT_TRUE(log.Add(old));
        std::string line = LineOf(*a, kNow);
        line.insert(line.size() - 1, "|" + sent);
        EXPECT_EQ(kHeader + line + LineOf(*old, kNow), Read());
        EXPECT_TRUE(log.Delivered(a, sent, log.Mark()));
        // Not held at the mark: this run's own.
        EXPECT_FALSE(log.Delivered(a, sent, before));
    }
    DuplicateLog log(path_);
    ASSERT_TRUE(log.Load());
    const std::uint64_t mark = log.Mark();
    EXPECT_TRUE(log.Delivered(a, sent, mark));
    // What the summary does not compare does not count here either.
    EXPECT_TRUE(log.Delivered(std::make_shared<SimpleInvoice>("A1", "5", "1699990000", "2023-12-31", "other ESR",
                                                              "7601000000001", "Z123456", false),
                              sent, mark));
    EXPECT_FALSE(log.Delivered(a, other, mark));
    EXPECT_FALSE(log.Delivered(Invoice("A1", "5.00"), sent, mark));
    EXPECT_FALSE(log.Delivered(a, "", mark));
    // An entry without digest (as earlier versions wrote them all) names no bytes.
    EXPECT_TRUE(log.Exists(old));
    EXPECT_FALSE(log.Delivered(old, sent, mark));
    // A text that is no digest is not kept: the entry names no bytes.
    ASSERT_TRUE(log.AddDelivered(Invoice("C1", "7"), "not a digest"));
    EXPECT_FALSE(log.Delivered(Invoice("C1", "7"), "not a digest", log.Mark()));
    EXPECT_NE(std::string::npos, Read().find(LineOf(*Invoice("C1", "7"), kNow)));
}

// Another program (a second copy over the same work folder, between two runs
// of this one) adds to the file: a refresh takes its entries, never twice,
// and the additions go to the file as it is now.
TEST_F(DuplicateLogTest, ARefreshTakesWhatAnotherProgramAdded) {
    const auto a = Invoice("A1", "5"), b = Invoice("B1", "6"), c = Invoice("C1", "7"), d = Invoice("D1", "8");
    const std::string digest = DuplicateLog::DigestOf("a's bytes");
    DuplicateLog mine(path_), other(path_);
    EXPECT_FALSE(mine.Load());
    ASSERT_TRUE(mine.Add(c));
    ASSERT_TRUE(other.Load());
    ASSERT_TRUE(other.AddDelivered(a, digest));
    clock_.Set(kNow + 1);
    ASSERT_TRUE(other.Add(b));
    // The other program's save replaced the file this log holds open.
    ASSERT_TRUE(other.Save());

    EXPECT_FALSE(mine.Exists(a));
    ASSERT_TRUE(mine.Refresh());
    EXPECT_TRUE(mine.Exists(a));
    EXPECT_TRUE(mine.Delivered(a, digest, mine.Mark()));
    EXPECT_TRUE(mine.Exists(b));
    EXPECT_EQ(3u, mine.size());
    // Nothing to write: the file holds it all, in order.
    EXPECT_FALSE(Replaces([&] { EXPECT_TRUE(mine.Save()); }));
    // Another refresh takes nothing twice.
    ASSERT_TRUE(mine.Refresh());
    EXPECT_EQ(3u, mine.size());

    // This log's addition goes to the file as it stands, the other's refresh
    // takes it.
    ASSERT_TRUE(mine.Add(d));
    std::string a_line = LineOf(*a, kNow);
    a_line.insert(a_line.size() - 1, "|" + digest);
    EXPECT_EQ(kHeader + a_line + LineOf(*b, kNow + 1) + LineOf(*c, kNow) + LineOf(*d, kNow + 1), Read());
    ASSERT_TRUE(other.Refresh());
    EXPECT_TRUE(other.Exists(d));
    EXPECT_TRUE(other.Exists(c));
    EXPECT_EQ(4u, other.size());
}

// A file that lost entries this log holds (removed, or replaced by one that
// lacks them): the refresh keeps them and a save writes them back; a file that
// is no duplicate log is left as it is by the refresh.
TEST_F(DuplicateLogTest, ARefreshKeepsWhatTheFileLacks) {
    const auto a = Invoice("A1", "5"), b = Invoice("B1", "6");
    struct Row {
        const char* name;
        std::optional<std::string> content;  // none: removed
        bool refreshes;
        std::string saved;  // what a save writes then ("": nothing)
    };
    const std::vector<Row> rows = {
        {"removed", std::nullopt, true, kHeader + LineOf(*a, kNow)},
        {"emptied", "", true, kHeader + LineOf(*a, kNow)},
        {"replaced by one without the entry", kHeader + LineOf(*b, kNow - 5), true,
         kHeader + LineOf(*a, kNow) + LineOf(*b, kNow - 5)},
        {"no duplicate log", "<?xml version=\"1.0\"?>\n", false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(path_.c_str());
        DuplicateLog log(path_);
        log.Load();
        ASSERT_TRUE(log.Add(a));
        std::remove(path_.c_str());
        if (row.content) Write(*row.content);
        EXPECT_EQ(row.refreshes, log.Refresh());
        EXPECT_TRUE(log.Exists(a));
        EXPECT_EQ(row.content.value_or(""), kvtest::FileExists(path_) ? Read() : "");
        if (!row.saved.empty()) {
            ASSERT_TRUE(log.Save());
            EXPECT_EQ(row.saved, Read());
        }
    }
}

TEST_F(DuplicateLogTest, AnEntryPrintsTheFieldsAfterItsId) {
    const auto invoice = Invoice("A1", "5.00", "1699990000", "", "Z1", true);
    std::ostringstream out;
    out << DuplicateLog::DupLogEntry(invoice, 1234567890);
    EXPECT_EQ("5.00|1234567890|Z1||1699990000|1", out.str());
}

TEST_F(DuplicateLogTest, TheFirstAdditionWritesTheHeader) {
    const auto invoice = Invoice("A1", "5");
    struct Row {
        const char* name;
        std::optional<std::string> content;
    };
    const std::vector<Row> rows = {
        {"no file", std::nullopt},
        {"empty file", ""},
        {"a file Load refused", "not a log\n"},
        {"the header alone", "kvdl-1.1\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(path_.c_str());
        if (row.content) Write(*row.content);
        DuplicateLog log(path_);
        log.Load();
        EXPECT_TRUE(log.Add(invoice));
        EXPECT_EQ(kHeader + LineOf(*invoice, kNow), Read());
    }
}

TEST_F(DuplicateLogTest, AnAdditionAfterALastLineWithoutLineFeedStartsItsOwnLine) {
    const auto first = Invoice("A1", "5"), second = Invoice("B1", "6");
    std::string cut = LineOf(*first, kNow - 10);
    cut.pop_back();
    Write(kHeader + cut);
    {
        DuplicateLog log(path_);
        ASSERT_TRUE(log.Load());
        EXPECT_TRUE(log.Add(second));
    }
    EXPECT_EQ(kHeader + cut + "\n" + LineOf(*second, kNow), Read());
    DuplicateLog log(path_);
    ASSERT_TRUE(log.Load());
    EXPECT_TRUE(log.Exists(first));
    EXPECT_TRUE(log.Exists(second));
}

// '|', CR and LF in any kept field: the line stays one line of seven fields,
// the lines after it stay whole, and the invoice is still known as a duplicate
// in this process and the next.
TEST_F(DuplicateLogTest, AValueThatWouldBreakItsLineIsKeptAsBlanks) {
    using Setter = void (SimpleInvoice::*)(std::string);
    const std::vector<std::pair<const char*, Setter>> fields = {
        {"ID", &SimpleInvoice::set_id},     {"Amount", &SimpleInvoice::set_amount},
        {"EAN", &SimpleInvoice::set_ean},   {"ZSR", &SimpleInvoice::set_zsr},
        {"Timestamp", &SimpleInvoice::set_timestamp},
    };
    for (const auto& [name, set] : fields) {
        SCOPED_TRACE(name);
        std::remove(path_.c_str());
        log_.Clear();
        auto odd = Invoice("A1", "5");
        ((*odd).*set)("a|b\rc\nd");
        const auto next = Invoice("B1", "6");
        {
            DuplicateLog log(path_);
            log.Load();
            EXPECT_TRUE(log.Add(odd));
            EXPECT_TRUE(log.Add(next));
            EXPECT_TRUE(log.Exists(odd));
        }
        EXPECT_TRUE(log_.Contains("[DuplicateLog::Add][a '|', CR or LF in the summary is kept as a blank]"));
        const std::string content = Read();
        EXPECT_EQ(3, std::count(content.begin(), content.end(), '\n'));
        EXPECT_EQ(0, std::count(content.begin(), content.end(), '\r'));
        EXPECT_EQ(12, std::count(content.begin(), content.end(), '|'));
        EXPECT_NE(std::string::npos, content.find("a b c d"));
        EXPECT_EQ(LineOf(*next, kNow), content.substr(content.rfind('\n', content.size() - 2) + 1));

        DuplicateLog loaded(path_);
        ASSERT_TRUE(loaded.Load());
        EXPECT_EQ(2u, loaded.size());
        EXPECT_TRUE(loaded.Exists(odd));
        EXPECT_TRUE(loaded.Exists(next));
    }
}

TEST_F(DuplicateLogTest, ASaveWritesTheEntriesOfTheLastThirtyDays) {
    const auto expired = Invoice("A1", "5"), kept = Invoice("B1", "6"), added = Invoice("C1", "7");
    ASSERT_EQ(2592000, DuplicateLog::kKeepSeconds);
    {
        DuplicateLog log(path_);
        log.Load();
        clock_.Set(kNow - 2592000);
        ASSERT_TRUE(log.Add(expired));
        clock_.Set(kNow - 2591999);
        ASSERT_TRUE(log.Add(kept));
        clock_.Set(kNow);
        ASSERT_TRUE(log.Save());
        EXPECT_EQ(kHeader + LineOf(*kept, kNow - 2591999), Read());
        // Still known until the process ends.
        EXPECT_TRUE(log.Exists(expired));
    }
    DuplicateLog loaded(path_);
    ASSERT_TRUE(loaded.Load());
    EXPECT_FALSE(loaded.Exists(expired));
    EXPECT_TRUE(loaded.Exists(kept));

    // A month later a load alone leaves the expired line in the file, and so
    // does a save with nothing added (a send run that sent nothing); the save
    // after the next addition drops it.
    clock_.Set(kNow + 2592000);
    DuplicateLog later(path_);
    ASSERT_TRUE(later.Load());
    EXPECT_TRUE(later.Exists(kept));
    EXPECT_EQ(kHeader + LineOf(*kept, kNow - 2591999), Read());
    EXPECT_FALSE(Replaces([&] { EXPECT_TRUE(later.Save()); }));
    EXPECT_EQ(kHeader + LineOf(*kept, kNow - 2591999), Read());
    ASSERT_TRUE(later.Add(added));
    ASSERT_TRUE(later.Save());
    EXPECT_EQ(kHeader + LineOf(*added, kNow + 2592000), Read());
}

TEST_F(DuplicateLogTest, EntriesWithTheSameIdStayInTheOrderAdded) {
    const auto higher = Invoice("A1", "200.00"), lower = Invoice("A1", "100.00"), other = Invoice("0-B", "1");
    {
        DuplicateLog log(path_);
        log.Load();
        ASSERT_TRUE(log.Add(higher));
        ASSERT_TRUE(log.Add(other));
        ASSERT_TRUE(log.Add(lower));
        ASSERT_TRUE(log.Save());
    }
    const std::string expected =
        kHeader + LineOf(*other, kNow) + LineOf(*higher, kNow) + LineOf(*lower, kNow);
    EXPECT_EQ(expected, Read());
    DuplicateLog log(path_);
    ASSERT_TRUE(log.Load());
    EXPECT_TRUE(log.Save());
    EXPECT_EQ(expected, Read());
    EXPECT_TRUE(log.Exists(higher));
    EXPECT_TRUE(log.Exists(lower));
    EXPECT_FALSE(log.Exists(Invoice("A1", "300.00")));
    EXPECT_FALSE(log.Exists(Invoice("A1", "100.0")));
}

TEST_F(DuplicateLogTest, ExistsComparesIdAmountTimestampEanZsrAndCancellation) {
    const auto held = Invoice("A1", "100.00", "1699990000", "7601000000001", "Z123456", false);
    DuplicateLog log(path_);
    log.Load();
    log.Add(held, long(kNow));
    struct Row {
        const char* name;
        void (*change)(SimpleInvoice&);
        bool duplicate;
    };
    const std::vector<Row> rows = {
        {"the same", [](SimpleInvoice&) {}, true},
        {"another DateEnd", [](SimpleInvoice& s) { s.set_date_end("2024-12-31"); }, true},
        {"another ESR", [](SimpleInvoice& s) { s.set_esr("99-99999-9"); }, true},
        {"no DateEnd nor ESR", [](SimpleInvoice& s) { s.set_date_end(""); s.set_esr(""); }, true},
        {"another ID", [](SimpleInvoice& s) { s.set_id("A2"); }, false},
        {"an ID that begins alike", [](SimpleInvoice& s) { s.set_id("A10"); }, false},
        {"another Amount", [](SimpleInvoice& s) { s.set_amount("100.0"); }, false},
        {"another Timestamp", [](SimpleInvoice& s) { s.set_timestamp("1699990001"); }, false},
        {"another EAN", [](SimpleInvoice& s) { s.set_ean("7601000000002"); }, false},
        {"no ZSR", [](SimpleInvoice& s) { s.set_zsr(""); }, false},
        {"cancelled", [](SimpleInvoice& s) { s.set_storno(true); }, false},
    };
    for (const auto& row : rows) {
        auto query = std::make_shared<SimpleInvoice>(*held);
        row.change(*query);
        EXPECT_EQ(row.duplicate, log.Exists(query)) << row.name;
    }
    EXPECT_FALSE(log.Exists(nullptr));
}

// A write that fails part-way (the file-size limit of the process) leaves the
// file as it was; the entry stays known, and the next addition that can be
// written writes everything held.
TEST_F(DuplicateLogTest, AFailedWriteLeavesTheOldFileWhole) {
    const auto a = Invoice("A1", "1"), b = Invoice("B1", "2"), c = Invoice("C1", "3");
    const auto failed = Invoice("D1", "4"), next = Invoice("E1", "5");
    {
        DuplicateLog log(path_);
        log.Load();
        for (const auto& invoice : {c, a, b}) ASSERT_TRUE(log.Add(invoice));
        ASSERT_TRUE(log.Save());
    }
    const std::string before = Read();

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int result = 0;
        DuplicateLog log(path_);
        if (!log.Load()) result |= 1;
        {
            kvtest::FileSizeLimit limit(before.size() + 10);  // room for part of one more line
            if (log.Add(failed)) result |= 2;
            if (kvtest::ReadFile(path_) != before) result |= 4;
            if (log.Save()) result |= 8;
            if (kvtest::ReadFile(path_) != before) result |= 16;
        }
        if (!log_.Contains("ERROR - 0 duplicate_log.cpp(") ||
            !log_.Contains("[DuplicateLog::Add][cannot write]") ||
            !log_.Contains("[DuplicateLog::Save][cannot write]"))
            result |= 32;
        if (!log.Exists(failed)) result |= 64;
        if (!log.Add(next)) result |= 128;
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "bits of the checks that failed in the child";

    EXPECT_EQ(std::vector<std::string>{"kolvan.log"}, Names());
    EXPECT_EQ(kHeader + LineOf(*a, kNow) + LineOf(*b, kNow) + LineOf(*c, kNow) + LineOf(*failed, kNow) +
                  LineOf(*next, kNow),
              Read());
}

// A summary without ID or Amount would equal every other such summary: it is
// never added, and never matches, not even an entry of the file like it.
TEST_F(DuplicateLogTest, ASummaryWithoutIdOrAmountIsNeverHeld) {
    const std::string t = std::to_string(kNow - 100);
    Write(kHeader + "|5|" + t + "|Z1|E|TS|0\nA1||" + t + "|Z1|E|TS|0\n");
    DuplicateLog log(path_);
    ASSERT_TRUE(log.Load());
    const std::pair<const char*, std::shared_ptr<SimpleInvoice>> rows[] = {
        {"no ID", Invoice("", "5", "TS", "E", "Z1")},
        {"no Amount", Invoice("A1", "", "TS", "E", "Z1")},
        {"neither", Invoice("", "", "TS", "E", "Z1")},
    };
    for (const auto& [name, invoice] : rows) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(log.Exists(invoice));
        EXPECT_EQ(DuplicateLog::Held::kNo, log.Find(invoice, 0));
        EXPECT_EQ(0, log.Reserve(*invoice));
        EXPECT_FALSE(log.Add(invoice));
        EXPECT_EQ(0, log.get_error());
        EXPECT_FALSE(log.Exists(invoice));
    }
    EXPECT_EQ(2u, log.size());
    EXPECT_TRUE(log.Save());
    EXPECT_EQ(kHeader + "|5|" + t + "|Z1|E|TS|0\nA1||" + t + "|Z1|E|TS|0\n", Read());
}

// What the log held at a mark and what was added since are told apart: the
// send step refuses a document whose twin its own run added, and archives one
// that an earlier run delivered.
TEST_F(DuplicateLogTest, FindTellsWhatWasHeldAtTheMark) {
    const auto loaded = Invoice("A1", "5"), before = Invoice("B1", "6"), since = Invoice("C1", "7");
    Write(kHeader + LineOf(*loaded, kNow - 100));
    DuplicateLog log(path_);
    ASSERT_TRUE(log.Load());
    ASSERT_TRUE(log.Add(before));
    const std::uint64_t mark = log.Mark();
    ASSERT_TRUE(log.Add(since));
    EXPECT_EQ(DuplicateLog::Held::kBefore, log.Find(loaded, mark));
    EXPECT_EQ(DuplicateLog::Held::kBefore, log.Find(before, mark));
    EXPECT_EQ(DuplicateLog::Held::kSince, log.Find(since, mark));
    EXPECT_EQ(DuplicateLog::Held::kNo, log.Find(Invoice("C1", "8"), mark));
    // A summary held from before and added again since: held from before.
    ASSERT_TRUE(log.Add(Invoice("A1", "5")));
    EXPECT_EQ(DuplicateLog::Held::kBefore, log.Find(loaded, mark));
    // At a later mark the addition is from before.
    EXPECT_EQ(DuplicateLog::Held::kBefore, log.Find(since, log.Mark()));
}

// The file stays open from the load; a file removed or replaced behind the
// log's back is noticed by the reservation before the next addition, which
// then writes everything held under the name again.
TEST_F(DuplicateLogTest, AFileRemovedOrReplacedBehindTheLogIsWrittenAnew) {
    const auto a = Invoice("A1", "5"), b = Invoice("B1", "6");
    const std::vector<std::pair<const char*, std::function<void()>>> rows = {
        {"removed", [&] { std::remove(path_.c_str()); }},
        {"replaced", [&] {
             kvtest::WriteFile(dir_.file("other"), "kvdl-1.1\n");
             std::rename(dir_.file("other").c_str(), path_.c_str());
         }},
    };
    for (const auto& [name, change] : rows) {
        SCOPED_TRACE(name);
        Write(kHeader + LineOf(*a, kNow - 100));
        DuplicateLog log(path_);
        ASSERT_TRUE(log.Load());
        change();
        EXPECT_EQ(0, log.Reserve(*b));
        ASSERT_TRUE(log.Add(b));
        EXPECT_EQ(kHeader + LineOf(*a, kNow - 100) + LineOf(*b, kNow), Read());
        // And from then on it appends again.
        const auto c = Invoice("C1", "7");
        EXPECT_EQ(0, log.Reserve(*c));
        ASSERT_TRUE(log.Add(c));
        EXPECT_EQ(kHeader + LineOf(*a, kNow - 100) + LineOf(*b, kNow) + LineOf(*c, kNow), Read());
    }
}

// The process may not write the file any further (the file-size limit, as a
// full disk would refuse it): the reservation says so before anything is
// sent, with the errno the write would meet; the file stays as it was and is
// the user's alone.
TEST_F(DuplicateLogTest, TheReservationRefusesALineThatCannotBeWritten) {
    const kvtest::ScopedUmask open_to_all(0);
    const auto a = Invoice("A1", "5"), b = Invoice("B1", "6");
    struct Row {
        const char* name;
        bool loaded;  // else: the file is written whole at the next addition
    };
    for (const Row& row : {Row{"appending", true}, Row{"writing the file anew", false}}) {
        SCOPED_TRACE(row.name);
        std::remove(path_.c_str());
        {
            DuplicateLog first(path_);
            first.Load();
            ASSERT_TRUE(first.Add(a));
        }
        struct stat st {};
        ASSERT_EQ(0, stat(path_.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        const std::string before = Read();

        DuplicateLog log(path_);
        if (row.loaded) {
            ASSERT_TRUE(log.Load());
        }
        {
            // One byte short of the file the addition would leave.
            kvtest::FileSizeLimit limit((row.loaded ? before.size() : kHeader.size()) + LineOf(*b, kNow).size() - 1);
            EXPECT_EQ(EFBIG, log.Reserve(*b));
            EXPECT_EQ(EFBIG, log.get_error());
        }
        EXPECT_EQ(before, Read());
        EXPECT_EQ(0, log.Reserve(*b));
        EXPECT_EQ(0, log.get_error());
        ASSERT_TRUE(log.Add(b));
        EXPECT_EQ(row.loaded ? before + LineOf(*b, kNow) : kHeader + LineOf(*b, kNow), Read());
    }
}

namespace {

// Writes one line to a file of /proc; true when all of it was taken.
bool WriteProc(const char* file, const std::string& line) {
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
    return close(fd) == 0 && written;
}

// A tmpfs of the given size at the folder, in a mount namespace of this
// process's own (a user namespace first where this process is not root, in
// which it keeps its own ids: unmapped, it could create no file).
bool MountSmallTmpfs(const std::string& folder, const char* size) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (uid != 0 && !(WriteProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                      WriteProc("/proc/self/setgroups", "deny") &&
                      WriteProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("kvtest", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

// Fills the file system of the folder until it takes no byte more.
void Fill(const std::string& folder) {
    const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
}

}  // namespace

// A file system that fills up while invoices are accepted: the room the log
// holds ahead takes the entries (none is lost), and the reservation says
// ENOSPC before an entry would find no room. Without fallocate the free space
// decides, which a full file system does not have. Skipped where no small
// tmpfs can be mounted.
TEST_F(DuplicateLogTest, OnAFullFileSystemNoAcceptedEntryIsLost) {
    for (const bool fallocate : {true, false}) {
        SCOPED_TRACE(fallocate ? "with fallocate" : "without fallocate");
        const std::string folder = dir_.file(fallocate ? "with" : "without");
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/kolvan.log";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!MountSmallTmpfs(folder, "256k")) _exit(77);
            if (!fallocate && !kvtest::WithoutFallocate()) _exit(78);
            int result = 0;
            int added = 0;
            {
                DuplicateLog log{dorvel::common::Path(path)};
                log.Load();
                if (!log.Add(Invoice("A-0", "1"))) result |= 1;
                if (log.Reserve(*Invoice("A-1", "1")) != 0) result |= 2;
                Fill(folder);
                for (int i = 1; i < 100000; ++i) {
                    const auto next = Invoice("A-" + std::to_string(i), "1");
                    const int room = log.Reserve(*next);
                    if (room == ENOSPC) break;
                    if (room != 0) {
                        result |= 4;
                        break;
                    }
                    if (!log.Add(next)) {
                        result |= 8;  // an accepted entry that found no room
                        break;
                    }
                    ++added;
                }
                if (log.get_error() != ENOSPC) result |= 16;
            }
            // With room held ahead, the full disk still took hundreds of lines.
            if (fallocate ? added < 500 : added != 0) result |= 32;
            DuplicateLog read{dorvel::common::Path(path)};
            if (!read.Load() || read.size() != size_t(added) + 1) result |= 64;
            _exit(result);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
        if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "no system call filter can be installed here";
        EXPECT_EQ(0, WEXITSTATUS(status)) << "bits of the checks that failed in the child";
    }
}

}  // namespace
