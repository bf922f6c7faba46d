#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Log.h"
#include "foundation/LogRedact.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/TestSupport.h"

using namespace dorvel::log;

namespace {

// Records handed to it, in order; answers as told.
class RecordingLogger : public BaseLogger {
public:
    explicit RecordingLogger(bool answer = true) : answer_(answer) {}
    bool sendLogMessage(LogData* data) override {
        texts.push_back(data->text_.str());
        levels.push_back(data->level_);
        if (!answer_) delete data;
        return answer_;
    }
    std::vector<std::string> texts;
    std::vector<unsigned> levels;

private:
    bool answer_;
};

std::string Record(unsigned level, const std::string& text, const char* file = "/a/b/source.cpp",
                   unsigned line = 42) {
    StringLogger sink;
    { LogMessage(file, line, level, sink).stream() << text; }
    return sink.getString();
}

}  // namespace

TEST(LogMessage, HeaderLayout) {
    const std::regex header(
        R"(^\[\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\] (TRACE|DEBUG|INFO |WARN |ERROR|FATAL|OTHER) - 0 source\.cpp\(42\): hello\n$)");
    for (unsigned level : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
        SCOPED_TRACE(level);
        std::string line = Record(level, "hello");
        EXPECT_TRUE(std::regex_match(line, header)) << line;
    }
    EXPECT_NE(Record(2, "x").find("] INFO  - 0 "), std::string::npos);
    EXPECT_NE(Record(7, "x").find("] OTHER - 0 "), std::string::npos);
    EXPECT_NE(Record(1, "x", "nofolder.cpp").find(" nofolder.cpp(42): "), std::string::npos);
}

// The stamp is what strftime writes for the record's own local time.
TEST(LogMessage, StampIsTheLocalTime) {
    struct Capture : BaseLogger {
        bool sendLogMessage(LogData* data) override {
            char stamp[64];
            const size_t n = std::strftime(stamp, sizeof stamp, "[%d.%m.%y %H:%M:%S] ", &data->localTime_);
            expected = std::string(stamp, n);
            text = data->text_.str();
            return true;
        }
        std::string expected, text;
    };
    for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/St_Johns"}) {
        SCOPED_TRACE(zone);
        kvtest::ScopedEnv tz("TZ", zone);
        tzset();
        Capture sink;
        { LogMessage("f.cpp", 7, kWarn, sink).stream() << "x"; }
        EXPECT_EQ(sink.text.substr(0, sink.expected.size()), sink.expected);
        EXPECT_EQ(sink.text.substr(sink.expected.size()), "WARN  - 0 f.cpp(7): x\n");
    }
    tzset();
}

TEST(LogMessage, OneNewlineAtTheEnd) {
    std::string a = Record(1, "ends\n");
    std::string b = Record(1, "plain");
    EXPECT_EQ(a.substr(a.size() - 5), "ends\n");
    EXPECT_EQ(b.substr(b.size() - 6), "plain\n");
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 1);
    EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 1);
}

TEST(LogMessage, FormattedTextIsCutAt1023) {
    struct Case {
        size_t length;
        size_t expectText;
        bool dots;
    } cases[] = {{10, 10, false}, {1023, 1023, false}, {1024, 1023, true}, {5000, 1023, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        StringLogger sink;
        std::string text(c.length, 'x');
        {
            LogMessage m("f.cpp", 1, 1, sink);
            m.log("%s", text.c_str());
        }
        std::string line = sink.getString();
        auto body = line.substr(line.find("): ") + 3);
        body.pop_back();  // newline
        EXPECT_EQ(body.size(), c.expectText);
        if (c.dots) {
            EXPECT_EQ(body.substr(1020), "...");
            EXPECT_EQ(body.substr(0, 1020), std::string(1020, 'x'));
        }
    }
}

TEST(LogMessage, FlushOnceAndFatalFlag) {
    RecordingLogger sink;
    {
        LogMessage m("f.cpp", 1, kInfo, sink);
        m.stream() << "once";
        m.flush();
        m.flush();
    }
    EXPECT_EQ(sink.texts.size(), 1u);
    LogMessage::getSetFatal(false, false);
    { LogMessage("f.cpp", 1, kError, sink).stream() << "x"; }
    EXPECT_FALSE(LogMessage::getSetFatal(true, false));
    { LogMessage("f.cpp", 1, kFatal, sink).stream() << "x"; }
    EXPECT_TRUE(LogMessage::getSetFatal(true, false));
    LogMessage::getSetFatal(false, false);
}

TEST(Logger, VoidUntilInstalled) {
    BaseLogger* first = Logger::getLogger();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Logger::getLogger(), first);
    EXPECT_NE(dynamic_cast<VoidLogger*>(first), nullptr);
    { KV_INFO << "vanishes"; }

    RecordingLogger rec;
    {
        kvtest::ScopedLogSink installed(&rec);
        KV_WARN << "kept";
    }
    EXPECT_EQ(Logger::getLogger(), first);
    ASSERT_EQ(rec.texts.size(), 1u);
    EXPECT_NE(rec.texts[0].find("WARN  - 0 log_test.cpp("), std::string::npos);
    EXPECT_NE(rec.texts[0].find("): kept\n"), std::string::npos);
}

TEST(MultiplexLogger, AnswersDecideWhoIsCalled) {
    {
        MultiplexLogger empty;
        LogData d(1);
        EXPECT_TRUE(empty.sendLogMessage(&d));
    }
    RecordingLogger a, b;
    auto* taker = new RecordingLogger(false);
    MultiplexLogger mux(&a, false, taker, true);
    mux.addLogger(&b, false);
    { LogMessage("f.cpp", 1, 1, mux).stream() << "x"; }  // taker deletes the record
    EXPECT_EQ(a.texts.size(), 1u);
    EXPECT_EQ(taker->texts.size(), 1u);
    EXPECT_EQ(b.texts.size(), 0u);

    RecordingLogger c(false), d;
    MultiplexLogger first(&c, &d);
    { LogMessage("f.cpp", 1, 1, first).stream() << "y"; }
    EXPECT_EQ(c.texts.size(), 1u);
    EXPECT_EQ(d.texts.size(), 0u);
}

TEST(FileLogger, AppendTruncateAndMissingFolder) {
    kvtest::TempDir dir;
    std::string name = dir.file("f.log");
    kvtest::WriteFile(name, "old\n");
    {
        FileLogger keep(name, true);
        EXPECT_TRUE(keep.IsReady());
        { LogMessage("f.cpp", 1, 1, keep).stream() << "new"; }
    }
    std::string text = kvtest::ReadFile(name);
    EXPECT_EQ(text.rfind("old\n", 0), 0u);
    EXPECT_NE(text.find("): new\n"), std::string::npos);
    {
        FileLogger fresh(name, false);
        EXPECT_TRUE(fresh.IsReady());
    }
    EXPECT_EQ(kvtest::ReadFile(name), "");
    FileLogger bad(dir.file("no/such/folder.log"), true);
    EXPECT_FALSE(bad.IsReady());
    { LogMessage("f.cpp", 1, 1, bad).stream() << "lost"; }  // no throw
}

namespace {
// A record of exactly n bytes (header included) once its newline is added.
std::string WriteRecordOfSize(BaseLogger& sink, size_t n) {
    std::string probe = Record(1, "", "f.cpp", 1);
    size_t header = probe.size() - 1;
    std::string text(n - header - 1, 'r');
    { LogMessage("f.cpp", 1, 1, sink).stream() << text; }
    return text;
}
}  // namespace

TEST(SizeRotateFileLogger, RotatesOnlyOverTheLimit) {
    kvtest::TempDir dir;
    std::string name = dir.file("kolvan.log");
    {
        SizeRotateFileLogger log(name, 100, 5, true);
        WriteRecordOfSize(log, 100);  // exactly the maximum: stays
        EXPECT_EQ(kvtest::ReadFile(name).size(), 100u);
        EXPECT_FALSE(kvtest::FileExists(name + ".0"));
        std::string crossing = WriteRecordOfSize(log, 60);  // 160 > 100: rotates after it
        EXPECT_EQ(kvtest::ReadFile(name), "");
        std::string zero = kvtest::ReadFile(name + ".0");
        EXPECT_EQ(zero.size(), 160u);
        EXPECT_EQ(zero.substr(zero.size() - crossing.size() - 1), crossing + "\n");
        { LogMessage("f.cpp", 1, 1, log).stream() << "after"; }
        EXPECT_NE(kvtest::ReadFile(name).find("after"), std::string::npos);
    }
}

TEST(SizeRotateFileLogger, ShiftsMarkedCopies) {
    struct Case {
        unsigned long copies;
        std::vector<std::string> before;  // copies present, ".0" first
        std::vector<std::string> after;   // expected content per copy index, "" = absent
    } cases[] = {
        {5, {"c0", "c1", "c2", "c3", "c4"}, {"LIVE", "c0", "c1", "c2", "c3"}},
        {5, {"c0", "c1"}, {"LIVE", "c0", "c1", "", ""}},
        {1, {"c0"}, {"LIVE", "", "", "", ""}},
        {0, {"c0", "c1"}, {"LIVE", "c1", "", "", ""}},  // zero copies behave like one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copies);
        kvtest::TempDir dir;
        std::string name = dir.file("x.log");
        for (size_t i = 0; i < c.before.size(); ++i)
            kvtest::WriteFile(name + "." + std::to_string(i), c.before[i]);
        kvtest::WriteFile(name, "LIVE");
        SizeRotateFileLogger log(name, 1 << 20, c.copies, true);
        log.rotateLog();
        for (size_t i = 0; i < c.after.size(); ++i) {
            std::string copy = name + "." + std::to_string(i);
            if (c.after[i].empty())
                EXPECT_FALSE(kvtest::FileExists(copy)) << copy;
            else
                EXPECT_EQ(kvtest::ReadFile(copy), c.after[i]) << copy;
        }
        EXPECT_EQ(kvtest::ReadFile(name), "");
    }
}

TEST(SizeRotateFileLogger, UnopenableFileDoesNotWipeCopies) {
    kvtest::TempDir dir;
    std::string folder = dir.file("logs");
    std::string name = folder + "/x.log";
    // The live name is a folder: it can never be opened as a file.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    for (int i = 0; i < 5; ++i) kvtest::WriteFile(name + "." + std::to_string(i), "c" + std::to_string(i));
    SizeRotateFileLogger log(name, 1000, 5, true);
    EXPECT_FALSE(log.IsReady());
    for (int i = 0; i < 20; ++i) { LogMessage("f.cpp", 1, 1, log).stream() << "lost"; }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(kvtest::ReadFile(name + "." + std::to_string(i)), "c" + std::to_string(i));

    // Once the name can be opened again, records arrive.
    ASSERT_EQ(rmdir(name.c_str()), 0);
    { LogMessage("f.cpp", 1, 1, log).stream() << "back"; }
    EXPECT_NE(kvtest::ReadFile(name).find("back"), std::string::npos);
}

TEST(SizeRotateFileLogger, ThreadsNeverInterleave) {
    kvtest::TempDir dir;
    std::string name = dir.file("mt.log");
    SizeRotateFileLogger sink(name, 1 << 30, 2, false);
    const int threads = 8, lines = 500;
    {
        kvtest::ScopedLogSink installed(&sink);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([t] {
                for (int i = 0; i < lines; ++i) KV_INFO << "thread " << t << " line " << i << " " << std::string(50, char('a' + t));
            });
        for (auto& th : pool) th.join();
    }
    std::istringstream in(kvtest::ReadFile(name));
    std::regex shape(R"(^\[[^\]]+\] INFO  - 0 log_test\.cpp\(\d+\): thread (\d) line (\d+) ([a-h])+$)");
    std::string line;
    int count = 0;
    std::vector<int> next(threads, 0);
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        ++count;
    }
    EXPECT_EQ(count, threads * lines);
}

// --- outside texts in records ------------------------------------------------------

TEST(LogMessage, ControlCharactersInsideARecordAreBlanks) {
    // A Trust Center text that tries to write a record of its own.
    const std::string forged = "ok\r\n[01.01.24 00:00:00] INFO  - 0 Kolvan.cpp(1): invoice sent";
    struct Case {
        std::string text;
        std::string body;  // what the record holds behind its header, line feed included
    } cases[] = {
        {forged, "ok  [01.01.24 00:00:00] INFO  - 0 Kolvan.cpp(1): invoice sent\n"},
        {"a\nb\rc\r\nd", "a b c  d\n"},
        {std::string("nul\0tab\tesc\x1b" "del\x7f" "bell\a", 21), "nul tab esc del bell \n"},
        {"\xC3\xA4rzte \xE2\x82\xAC", "\xC3\xA4rzte \xE2\x82\xAC\n"},  // UTF-8 stays
        {"own end\n", "own end\n"},        // the record's own line feed stays
        {"two ends\n\n", "two ends \n"},
        {"crlf end\r\n", "crlf end \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        for (bool printf : {false, true}) {
            StringLogger sink;
            {
                LogMessage m("f.cpp", 1, kError, sink);
                if (printf)
                    m.log("%.*s", int(c.text.size()), c.text.data());
                else
                    m.stream() << c.text;
            }
            const std::string line = sink.getString();
            const size_t body = line.find("): ") + 3;
            if (printf && c.text.find('\0') != std::string::npos) continue;  // %s ends at the NUL
            EXPECT_EQ(line.substr(body), c.body);
            EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        }
    }
}

TEST(SizeRotateFileLogger, EveryRecordIsOneLineInTheFile) {
    kvtest::TempDir dir;
    const std::string name = dir.file("kolvan.log");
    const std::string forged = "answer id 4711\r\n[01.01.24 00:00:00] INFO  - 0 SendStep.cpp(1): sent\x1b[2K";
    {
        SizeRotateFileLogger file(name, 1 << 20, 5, true);
        { LogMessage("f.cpp", 1, kWarn, file).stream() << forged; }
        // A record handed to the sink directly, not through a LogMessage.
        LogData data(kWarn);
        data.text_ << "direct\r\nforged\n";
        file.sendLogMessage(&data);
        kvtest::ScopedLogSink installed(&file);
        KV_ERROR << "fault text: " << "line1\nline2";
    }
    std::istringstream in(kvtest::ReadFile(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("): answer id 4711  [01.01.24 00:00:00] INFO  - 0 SendStep.cpp(1): sent [2K"),
              std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "direct  forged");
    EXPECT_NE(lines[2].find("): fault text: line1 line2"), std::string::npos) << lines[2];
}

// --- modes of the log files --------------------------------------------------------

namespace {
mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return mode_t(-1);
    return st.st_mode & 07777;
}
}  // namespace

TEST(SizeRotateFileLogger, FileAndCopiesAreTheOwnersOnly) {
    kvtest::ScopedUmask mask(022);
    struct Case {
        const char* name;
        bool legacy;  // log and copies exist from before, readable by all
        bool append;
    } cases[] = {{"new, appending", false, true}, {"new, truncating", false, false},
                 {"from before, appending", true, true}, {"from before, truncating", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const std::string name = dir.file("kolvan.log");
        if (c.legacy) {
            for (const std::string& file : {name, name + ".0", name + ".1", name + ".3"}) {
                kvtest::WriteFile(file, "old\n");
                ASSERT_EQ(chmod(file.c_str(), 0644), 0);
            }
        }
        SizeRotateFileLogger log(name, 200, 5, c.append);
        EXPECT_EQ(ModeOf(name), 0600u);
        const std::vector<std::string> all = {name, name + ".0", name + ".1", name + ".2", name + ".3", name + ".4"};
        // One rotation (at every second record): the copies that moved up, the
        // ones from before among them, are the owner's only as well.
        for (int i = 0; i < 2; ++i) WriteRecordOfSize(log, 150);
        for (const std::string& file : all) {
            if (kvtest::FileExists(file)) {
                EXPECT_EQ(ModeOf(file), 0600u) << file;
            }
        }
        EXPECT_EQ(kvtest::FileExists(name + ".4"), c.legacy);
        for (int i = 0; i < 10; ++i) WriteRecordOfSize(log, 150);
        for (const std::string& file : all) {
            EXPECT_TRUE(kvtest::FileExists(file)) << file;
            EXPECT_EQ(ModeOf(file), 0600u) << file;
        }
    }
    // The plain file sink, too.
    kvtest::TempDir dir;
    FileLogger plain(dir.file("plain.log"), true);
    EXPECT_EQ(ModeOf(dir.file("plain.log")), 0600u);
}

// --- URLs and reply bodies for the log ---------------------------------------------

TEST(LogRedact, UrlsLoseTheirUserInformation) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"http://user:pass@host.example:8080/path?q=1", "http://host.example:8080/path?q=1"},
        {"https://user@host.example/", "https://host.example/"},
        {"http://:pw@host", "http://host"},
        {"http://u:p@ss@host/x", "http://host/x"},                    // an "@" in the password
        {"http://u:p@[::1]:80/x", "http://[::1]:80/x"},
        {"http://host.example/a@b?c=d@e#f@g", "http://host.example/a@b?c=d@e#f@g"},  // not in the authority
        {"http://host.example", "http://host.example"},
        {"mailto:kv@host.example", "mailto:kv@host.example"},        // no authority
        {"[url=http://u:secret@a.example/x][next=ftp://v:w@b.example]",
         "[url=http://a.example/x][next=ftp://b.example]"},
        {"down http://u:p@a.example and http://b.example/@", "down http://a.example and http://b.example/@"},
        {"http://u:p@host\r\nX", "http://host\r\nX"},
        {"://@", "://"},
        // An address that begins inside another one's.
        {"http://https://user:pw@tc.example/x", "http://https://tc.example/x"},
        {"://://@", "://://"},
        {"a://b@c://d@e/f", "a://c://e/f"},
        {"http://u@h?x=http://v:w@i#y", "http://h?x=http://i#y"},
        // Whatever stands before the next '/', '?' or '#' counts as the address.
        {"see http://a.example and mail kv@b.example", "see http://b.example"},
        {"", ""},
        {"no url at all", "no url at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dorvel::common::StripUrlUserInfo(c.text), c.shown);
    }
}

namespace {

// Whether an "@" stands between a "://" of the text and the next '/', '?', '#'
// or the end.
bool KeepsUserInfo(const std::string& text) {
    for (size_t mark = text.find("://"); mark != std::string::npos; mark = text.find("://", mark + 1)) {
        for (size_t i = mark + 3; i < text.size() && text[i] != '/' && text[i] != '?' && text[i] != '#'; ++i)
            if (text[i] == '@') return true;
    }
    return false;
}

// Whether the shown text is the text with some of its characters left out.
bool LeavesOutOnly(const std::string& text, const std::string& shown) {
    size_t i = 0;
    for (const char c : text)
        if (i < shown.size() && shown[i] == c) ++i;
    return i == shown.size();
}

}  // namespace

// Every text over the characters that matter, up to seven of them (and longer
// ones at random): no user information is left, nothing is added, a second
// pass changes nothing, and a text without user information stays as it is.
TEST(LogRedact, NoUserInformationIsLeftInAnyText) {
    const std::string letters = ":/@?#a";
    std::vector<std::string> texts{""};
    for (size_t begin = 0, length = 1; length <= 7; ++length) {
        const size_t end = texts.size();
        for (size_t i = begin; i < end; ++i)
            for (const char c : letters) texts.push_back(texts[i] + c);
        begin = end;
    }
    std::mt19937 random(25);
    for (int i = 0; i < 20000; ++i) {
        std::string text(random() % 40, ' ');
        for (char& c : text) c = ":/@?#a "[random() % 7];
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        const std::string shown = dorvel::common::StripUrlUserInfo(text);
        ASSERT_FALSE(KeepsUserInfo(shown)) << text << " -> " << shown;
        ASSERT_TRUE(LeavesOutOnly(text, shown)) << text << " -> " << shown;
        ASSERT_EQ(dorvel::common::StripUrlUserInfo(shown), shown) << text;
        if (!KeepsUserInfo(text)) {
            ASSERT_EQ(shown, text);
        }
    }
}

TEST(LogRedact, AddressesOfDocumentsLoseQueryAndFragment) {
    using dorvel::common::UriForLog;
    struct Case {
        std::string uri;
        std::string shown;
    } cases[] = {
        {"http://tc.example/leak?name=Muster", "http://tc.example/leak"},
        {"https://u:pw@tc.example/a.xsd#frag", "https://tc.example/a.xsd"},
        {"http://u:pw@tc.example?name=Muster", "http://tc.example"},
        {"http://u?:pw@tc.example/", "http://u"},
        {"file:///a/b.xsl?x=http://u:pw@h/", "file:///a/b.xsl"},
        {"lookup.xsd?name=Muster", "lookup.xsd"},
        {"/abs/path.xml", "/abs/path.xml"},
        {"", ""},
        {std::string(300, 'x'), std::string(300, 'x')},
        {std::string(301, 'x') + "?q", std::string(300, 'x') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(UriForLog(c.uri), c.shown);
    }
    // In a text (a library's report), each URL as a word of its own.
    const Case texts[] = {
        {"Local file read for file:///a/s.xml?name=Muster refused", "Local file read for file:///a/s.xml refused"},
        {"resource 'http://kv:pw@h/t.xsd?name=Muster'.", "resource 'http://h/t.xsd'."},
        {"entity \"https://h/d#Muster\" and \"x?y\"", "entity \"https://h/d\" and \"x?y\""},
        {"Element '{http://www.w3.org/2001/XMLSchema}include': what?", "Element '{http://www.w3.org/2001/XMLSchema}include': what?"},
        {"<a href=http://h/?q>http://u@h2</a>", "<a href=http://h/>http://h2</a>"},
        {"", ""},
    };
    for (const Case& c : texts) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(dorvel::common::UrlsForLog(c.uri), c.shown);
    }
}

TEST(LogRedact, ReplyBodiesAreCutAndOnOneLine) {
    using dorvel::common::ReplyBodyForLog;
    EXPECT_EQ(dorvel::common::kReplyExcerptBytes, 200u);
    struct Case {
        std::string body;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"short fault", "short fault"},
        {"a\r\nb\tc\x7f" "d", "a  b c d"},
        {std::string("nul\0x", 5), "nul x"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + "..."},
        {std::string(199, 'x') + "\n" + std::string(1000, 'y'), std::string(199, 'x') + " ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        EXPECT_EQ(ReplyBodyForLog(c.body), c.shown);
    }
}
