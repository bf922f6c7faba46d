#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "foundation/Log.h"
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
