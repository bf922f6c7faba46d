// The message logger: the lines of the day's message log for each level and
// class, its header lines, the day change at midnight, the sink with the
// response-messages switch, a sink that logs again on another thread while the
// logging thread waits, and the diagnostic copies (in child processes, which
// open the diagnostic log of their own).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/ClientConfig.h"
#include "engine/Clock.h"
#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "foundation/Handles.h"
#include "foundation/Localize.h"
#include "foundation/Path.h"
#include "tests/support/EngineSetup.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/ScopedClock.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"
#include "transport/ClientIdentity.h"

using namespace dorvel::kolvan;
using dorvel::common::Path;

namespace {

// 9 April 2013, 14:00 in Zurich.
constexpr std::time_t kApril9 = 1365508800;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Call {
    tagMsgLevel level;
    tagMsgClass cls;
    tagMsgOrigin origin;
    long code;
    std::string subject, text;
};

class RecordingSink final : public IKolvanSystemLogger {
public:
    void Log(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, long code, std::string subject,
             std::string text) noexcept override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({level, cls, origin, code, subject, text});
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// An environment with a started core, its logger and its work folder.
struct Started {
    explicit Started(const std::function<void(kvtest::EngineEnv&)>& prepare = nullptr)
        : zone("Europe/Zurich") {
        if (prepare) prepare(env);
        core = env.Start();
        logger = core->get_logger();
        work = core->get_config()->get_path_work().ToString();
    }
    std::string DayFile(std::time_t when) const { return kvtest::EngineEnv::MessageLog(work, when); }

    kvtest::ScopedTimeZone zone;
    kvtest::EngineEnv env;
    std::shared_ptr<Kolvan> core;
    std::shared_ptr<KolvanLogger> logger;
    std::string work;
};

}  // namespace

TEST(KolvanLogger, LinesForEachLevelAndClass) {
    Started s;
    kvtest::ScopedClock clock(kApril9);
    struct Row {
        int level, cls, origin;
        long code;
        std::string subject, text;
        const char* line;  // nullptr: not written
    } rows[] = {
        {1, 2, 0, 0, "", "Einlesen gestartet", "1365508800|1|2|0|0||Einlesen gestartet"},
        {2, 3, 1, 3, "", "3 Dateien", "1365508800|2|3|1|3||3 Dateien"},
        {3, 0, 4, 17, "a.xml", "Fehler", "1365508800|3|0|4|17|a.xml|Fehler"},
        {4, 1, 8, 2, "b.xml", "fatal", "1365508800|4|1|8|2|b.xml|fatal"},
        {7, 2, 6, 1, "", "level seven", "1365508800|7|2|6|1||level seven"},
        {1, 2, 4, -1, "", "negative code", "1365508800|1|2|4|18446744073709551615||negative code"},
        // No text makes a field or a line of its own, nor reaches the file
        // with a control character.
        {1, 2, 4, 0, "x|y.xml", "a|b", "1365508800|1|2|4|0|x y.xml|a b"},
        {1, 2, 4, 0, "bad\r\n1|1|1|1|1|forged|row", "two\nlines\r",
         "1365508800|1|2|4|0|bad  1 1 1 1 1 forged row|two lines "},
        {1, 2, 4, 0, "\x1B[2Jn.xml", "tab\there\x7F", "1365508800|1|2|4|0| [2Jn.xml|tab here "},
        // U+0085 and U+009B of UTF-8 (each one blank), the letters kept whole.
        {1, 2, 4, 0, "a\xC2\x85" "b.xml", "\xC2\x9B" "31m\xC3\xBC\xC2\xA0", "1365508800|1|2|4|0|a b.xml| 31m\xFC\xA0"},
        // ISO-8859-1 input: its bytes 0x80 to 0x9F are the controls.
        {1, 2, 4, 0, "\xE9t\x85" "e.xml", "\x9B" "x|y\xFC", "1365508800|1|2|4|0|\xE9t e.xml| x y\xFC"},
        // Letters and broken sequences of which the conversion keeps a '|',
        // a line feed or ESC.
        {1, 2, 4, 0, "\xC5\xBC" "a.xml", "\xC3\xA4\xC4J\xC5<\xC0\x5B", "1365508800|1|2|4|0| a.xml|\xE4   "},
        {1, 2, 4, 0, "f\xC3\xBCr.xml", "\xE6\x97\xA5" "ok", "1365508800|1|2|4|0|f\xFCr.xml|ok"},
        {0, 2, 0, 0, "", "debug message", nullptr},  // mlDebug while debug is off
        {-1, 2, 0, 0, "", "negative level", nullptr},
    };
    for (const Row& row : rows)
        s.logger->Log(tagMsgLevel(row.level), tagMsgClass(row.cls), tagMsgOrigin(row.origin), row.code,
                      row.subject, row.text);

    std::vector<std::string> expected = {"KVQ: " + GetLibVersion()};
    for (const Row& row : rows)
        if (row.line) expected.push_back(row.line);
    EXPECT_EQ(Lines(kvtest::ReadFile(s.DayFile(kApril9))), expected);
    EXPECT_EQ(kvtest::ReadFile(s.DayFile(kApril9)).find('\r'), std::string::npos);
    EXPECT_EQ(s.core->get_session(), "2013-04-09");
    // Seven fields, and no control character but the line feeds.
    for (const std::string& line : Lines(kvtest::ReadFile(s.DayFile(kApril9)))) {
        if (line.rfind("KVQ: ", 0) == 0) continue;
        EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 6) << line;
        for (const char c : line) {
            const auto b = static_cast<unsigned char>(c);
            EXPECT_FALSE(b < 0x20 || (b >= 0x7F && b <= 0x9F)) << line;
        }
    }
}

TEST(KolvanLogger, DroppedDebugMessagesLeaveNoTraceUntilDebugIsOn) {
    Started s;
    kvtest::ScopedClock clock(kApril9);
    auto sink = std::make_shared<RecordingSink>();
    s.logger->AddSystemLogger(sink);
    s.logger->Log(mlDebug, mcModule, moPReader, 0, "", "hidden");
    EXPECT_FALSE(kvtest::FileExists(s.DayFile(kApril9)));
    EXPECT_EQ(s.core->get_session(), "");
    EXPECT_TRUE(sink->calls().empty());

    s.core->get_config()->set_debug(true);  // seen at once
    s.logger->Log(mlDebug, mcModule, moPReader, 0, "", "shown");
    EXPECT_EQ(Lines(kvtest::ReadFile(s.DayFile(kApril9))).back(), "1365508800|0|2|0|0||shown");
    EXPECT_EQ(sink->calls().size(), 1u);
    EXPECT_EQ(s.core->get_session(), "2013-04-09");
}

TEST(KolvanLogger, AHeaderEachTimeAProcessOpensTheDayFile) {
    Started s;
    kvtest::ScopedClock clock(kApril9);
    const std::string header = "KVQ: " + GetLibVersion();
    ASSERT_EQ(mkdir((s.work + "logs").c_str(), 0755), 0);
    kvtest::WriteFile(s.DayFile(kApril9), header + "\n1|1|1|1|1|old|line\n");
    s.logger->Log(mlInfo, mcModule, moPReader, 0, "", "one");
    s.logger->Log(mlInfo, mcModule, moPReader, 0, "", "two");
    // A later start of the engine (as a second process would) opens the file again.
    auto again = s.env.Start()->get_logger();
    again->Log(mlInfo, mcModule, moPReader, 0, "", "three");
    EXPECT_EQ(Lines(kvtest::ReadFile(s.DayFile(kApril9))),
              (std::vector<std::string>{header, "1|1|1|1|1|old|line", header, "1365508800|1|2|0|0||one",
                                        "1365508800|1|2|0|0||two", header,
                                        "1365508800|1|2|0|0||three"}));

    // After the work folder changed, the next message opens the new folder's file.
    const std::string moved = s.env.Home() + "/moved/";
    s.core->get_config()->set_path_work(Path(moved, true));
    s.logger->Log(mlInfo, mcModule, moPReader, 0, "", "four");
    EXPECT_EQ(Lines(kvtest::ReadFile(kvtest::EngineEnv::MessageLog(moved, kApril9))),
              (std::vector<std::string>{header, "1365508800|1|2|0|0||four"}));
}

// A record cut by a crash leaves the day's file without its final line feed:
// the next record still starts a line of its own.
TEST(KolvanLogger, ARecordAfterACutLineStartsALineOfItsOwn) {
    const std::string header = "KVQ: " + GetLibVersion();
    const struct {
        const char* what;
        const char* before;  // the day's file when the engine opens it (nullptr: none)
        std::vector<std::string> lines;
    } rows[] = {
        {"no file", nullptr, {header, "1365508800|1|2|0|0||one"}},
        {"an empty file", "", {header, "1365508800|1|2|0|0||one"}},
        {"a whole line", "1|1|1|1|1|old|line\n", {"1|1|1|1|1|old|line", header, "1365508800|1|2|0|0||one"}},
        {"a cut line", "1|1|1|1|1|old|li", {"1|1|1|1|1|old|li", header, "1365508800|1|2|0|0||one"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Started s;
        kvtest::ScopedClock clock(kApril9);
        if (row.before) {
            ASSERT_EQ(mkdir((s.work + "logs").c_str(), 0700), 0);
            kvtest::WriteFile(s.DayFile(kApril9), row.before);
        }
        s.logger->Log(mlInfo, mcModule, moPReader, 0, "", "one");
        EXPECT_EQ(Lines(kvtest::ReadFile(s.DayFile(kApril9))), row.lines);
    }
}

// The disk fills up in the middle of a record (the file size limit stands for
// it): what was written of the record is cut off again, so the day's file holds
// whole records only, and the next one that finds room follows them. A header
// that did not fit is written with the next record.
TEST(KolvanLogger, ARecordIsWrittenWholeOrNotAtAll) {
    const std::string header = "KVQ: " + GetLibVersion();
    const std::string first = "1365508800|1|2|4|2|a.xml|first";
    const std::string second = "1365508800|1|2|4|2|b.xml|second";
    const std::string third = "1365508800|1|2|4|2|c.xml|third";
    const struct {
        const char* what;
        bool after_first;  // the day's file holds the first record already
        size_t room;       // bytes the file may grow by
        std::vector<std::string> lines;
    } rows[] = {
        {"no room", true, 0, {header, first, third}},
        {"room for part of the line", true, 10, {header, first, third}},
        {"room for all but the line feed", true, second.size(), {header, first, third}},
        {"room for part of the header", false, 5, {header, third}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Started s;
        kvtest::ScopedClock clock(kApril9);
        struct stat before {};
        if (row.after_first) {
            s.logger->Log(mlInfo, mcModule, moPSender, 2, "a.xml", "first");
            ASSERT_EQ(stat(s.DayFile(kApril9).c_str(), &before), 0);
        }
        {
            kvtest::FileSizeLimit limit(before.st_size + row.room);
            s.logger->Log(mlInfo, mcModule, moPSender, 2, "b.xml", "second");
        }
        struct stat after {};
        EXPECT_EQ(stat(s.DayFile(kApril9).c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        s.logger->Log(mlInfo, mcModule, moPSender, 2, "c.xml", "third");
        EXPECT_EQ(Lines(kvtest::ReadFile(s.DayFile(kApril9))), row.lines);
        // Created for the user alone.
        EXPECT_EQ(after.st_mode & 07777, 0600u);
    }
}

TEST(KolvanLogger, MidnightStartsTheNextDaysFile) {
    Started s;
    const std::time_t before = 1365544799;  // 9 April 2013, 23:59:59 in Zurich
    kvtest::ScopedClock clock(before);
    s.logger->Log(mlInfo, mcModule, moPSender, 2, "a.xml", "late");
    EXPECT_EQ(s.core->get_session(), "2013-04-09");
    clock.Set(before + 2);
    s.logger->Log(mlInfo, mcModule, moPSender, 2, "b.xml", "early");
    EXPECT_EQ(s.core->get_session(), "2013-04-10");
    EXPECT_EQ(s.core->get_config()->get_path_err().ToString(), s.work + "err/2013-04-10/");

    const std::string header = "KVQ: " + GetLibVersion();
    EXPECT_EQ(s.DayFile(before), s.work + "logs/2013-04-09.log");
    EXPECT_EQ(Lines(kvtest::ReadFile(s.DayFile(before))),
              (std::vector<std::string>{header, "1365544799|1|2|4|2|a.xml|late"}));
    EXPECT_EQ(Lines(kvtest::ReadFile(s.DayFile(before + 2))),
              (std::vector<std::string>{header, "1365544801|1|2|4|2|b.xml|early"}));
}

TEST(KolvanLogger, ALongLineIsCutAt1023BytesBeforeItsConversion) {
    Started s;
    kvtest::ScopedClock clock(kApril9);
    const std::string prefix = "1365508800|1|2|0|0|";
    s.logger->Log(mlInfo, mcModule, moPReader, 0, std::string(2000, 's'), "text");
    // UTF-8 letters of two bytes become one byte each; a cut inside a letter drops it.
    s.logger->Log(mlInfo, mcModule, moPReader, 0, "", std::string(600, 'a') + [] {
        std::string u;
        for (int i = 0; i < 300; ++i) u += "\xC3\xBC";
        return u;
    }());
    const auto lines = Lines(kvtest::ReadFile(s.DayFile(kApril9)));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], prefix + std::string(1023 - prefix.size(), 's'));
    const size_t kept = 1023 - (prefix.size() + 1 + 600);  // bytes of the letters kept
    EXPECT_EQ(lines[2], prefix + "|" + std::string(600, 'a') + std::string(kept / 2, '\xFC'));
}

TEST(KolvanLogger, TheSinkGetsTheMessageAndResponseMessagesOnlyWhenEnabled) {
    Started s;
    kvtest::ScopedClock clock(kApril9);
    auto sink = std::make_shared<RecordingSink>();
    s.logger->Log(mlInfo, mcModule, moPWriter, 0, "", "no sink yet");  // both logs still written
    s.logger->AddSystemLogger(sink);
    s.core->set_response_messages_enabled(false);
    s.logger->Log(mlInfo, mcModule, moPWriter, 2, "w.xml", "writer");
    s.logger->Log(mlInfo, mcModule, moPDownloader, 2, "d.xml", "downloader");
    s.logger->Log(mlError, mcModule, moPSender, 17, "s\r\n.xml", "sender\ntext");
    s.core->set_response_messages_enabled(true);
    s.logger->Log(mlInfo, mcModule, moPWriter, 2, "w2.xml", "writer again");

    const auto calls = sink->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].origin, moPSender);
    EXPECT_EQ(calls[0].level, mlError);
    EXPECT_EQ(calls[0].code, 17);
    EXPECT_EQ(calls[0].subject, "s\r\n.xml");  // the sink gets the texts unchanged
    EXPECT_EQ(calls[0].text, "sender\ntext");
    EXPECT_EQ(calls[1].subject, "w2.xml");
    EXPECT_EQ(Lines(kvtest::ReadFile(s.DayFile(kApril9))).size(), 6u);  // every message in the file

    // A released handle removes only its own sink; an empty pointer removes any.
    auto later = std::make_shared<RecordingSink>();
    s.logger->AddSystemLogger(later);
    s.logger->RemoveSystemLogger(sink);
    s.logger->Log(mlInfo, mcModule, moPSender, 0, "", "to the later sink");
    EXPECT_EQ(later->calls().size(), 1u);
    s.logger->AddSystemLogger(nullptr);
    s.logger->Log(mlInfo, mcModule, moPSender, 0, "", "to no sink");
    EXPECT_EQ(later->calls().size(), 1u);
    EXPECT_EQ(sink->calls().size(), 2u);
}

// The sink runs the application's callback on the main thread while the logging
// thread waits; the callback logs again. The logger holds no lock across the
// sink call, so neither thread blocks the other.
TEST(KolvanLogger, ASinkThatLogsAgainOnAnotherThreadDoesNotDeadlock) {
    Started s;
    kvtest::ScopedClock clock(kApril9);

    class MainThreadSink final : public IKolvanSystemLogger {
    public:
        explicit MainThreadSink(std::shared_ptr<KolvanLogger> logger) : logger_(std::move(logger)) {
            main_ = std::thread([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                for (;;) {
                    wake_.wait(lock, [this] { return pending_ || quit_; });
                    if (quit_) return;
                    const std::string subject = subject_;
                    lock.unlock();
                    // The "callback": reports back through the logger.
                    logger_->Log(mlInfo, mcModule, moPChecker, 0, "", "echo of " + subject);
                    lock.lock();
                    pending_ = false;
                    done_.notify_all();
                }
            });
        }
        ~MainThreadSink() {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                quit_ = true;
            }
            wake_.notify_all();
            main_.join();
        }
        void Log(tagMsgLevel, tagMsgClass, tagMsgOrigin origin, long, std::string subject,
                 std::string) noexcept override {
            if (origin != moPSender) return;  // the echo itself is not passed on again
            std::unique_lock<std::mutex> lock(mutex_);
            subject_ = subject;
            pending_ = true;
            wake_.notify_all();
            done_.wait(lock, [this] { return !pending_; });
        }

    private:
        std::shared_ptr<KolvanLogger> logger_;
        std::mutex mutex_;
        std::condition_variable wake_, done_;
        bool pending_ = false, quit_ = false;
        std::string subject_;
        std::thread main_;
    };

    auto sink = std::make_shared<MainThreadSink>(s.logger);
    s.logger->AddSystemLogger(sink);
    std::promise<void> finished;
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            s.logger->Log(mlInfo, mcModule, moPSender, 2, "f" + std::to_string(i) + ".xml", "sent");
        finished.set_value();
    });
    if (finished.get_future().wait_for(kvtest::kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the logging thread and the sink's thread wait for each other";
        std::_Exit(1);  // neither thread can be joined
    }
    worker.join();
    s.logger->AddSystemLogger(nullptr);
    const auto lines = Lines(kvtest::ReadFile(s.DayFile(kApril9)));
    ASSERT_EQ(lines.size(), 41u);  // header, then each message followed by its echo
    EXPECT_EQ(lines[1], "1365508800|1|2|4|2|f0.xml|sent");
    EXPECT_EQ(lines[2], "1365508800|1|2|1|0||echo of f0.xml");
}

// The sink is registered and removed on the main thread (a handle made and
// released) while a worker logs: that never waits for the worker's write of the
// day's file. Here the day's file is a pipe that nobody reads yet, so the
// logging thread stands in its open until the test lets it go on.
TEST(KolvanLogger, TheSinkChangesWhileTheDaysFileIsBeingWritten) {
    Started s;
    kvtest::ScopedClock clock(kApril9);
    ASSERT_EQ(mkdir((s.work + "logs").c_str(), 0755), 0);
    const std::string day = s.DayFile(kApril9);
    ASSERT_EQ(mkfifo(day.c_str(), 0600), 0);

    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        s.logger->Log(mlInfo, mcModule, moPSender, 2, "a.xml", "sent");
    });
    const bool opening = kvtest::WaitFor([&] {
        if (tid == 0) return false;
        std::string call;
        try {
            call = kvtest::ReadFile("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        } catch (...) {
            return false;
        }
        return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
    });

    auto sink = std::make_shared<RecordingSink>();
    std::atomic<bool> changed{false};
    std::thread main([&] {
        s.logger->AddSystemLogger(sink);
        s.logger->RemoveSystemLogger(sink);
        s.logger->AddSystemLogger(sink);
        changed = true;
    });
    const bool without_waiting = kvtest::WaitFor([&] { return changed.load(); });

    // A reader for the pipe lets the line through.
    const int reader = ::open(day.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    main.join();
    worker.join();
    EXPECT_TRUE(opening) << "the logging thread never stood in the open of the day's file";
    EXPECT_TRUE(without_waiting) << "the sink waited for the write of the day's file";
    char buffer[512];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Lines(std::string(buffer, size_t(n))),
              (std::vector<std::string>{"KVQ: " + GetLibVersion(), "1365508800|1|2|4|2|a.xml|sent"}));
    EXPECT_EQ(sink->calls().size(), 1u);  // registered before the line was done
    s.logger->AddSystemLogger(nullptr);
}

// ---------------------------------------------------------------- in children

namespace {

// The records of the diagnostic log written by the given source unit.
std::vector<std::string> Records(const std::string& log, const std::string& unit) {
    std::vector<std::string> found;
    for (const auto& line : Lines(log)) {
        const size_t at = line.find(" - 0 " + unit + ".cpp(");
        if (at == std::string::npos) continue;
        const std::string level = line.substr(line.find("] ") + 2, 5);
        found.push_back(level + " " + line.substr(line.find("): ", at) + 3));
    }
    return found;
}

}  // namespace

// Run by KolvanLogger.DiagnosticCopies, with debug on at the start or not.
TEST(KolvanLoggerChild, DISABLED_DiagnosticCopies) {
    const bool debug_at_start = std::getenv("KV_DEBUG_AT_START") != nullptr;
    Started s([&](kvtest::EngineEnv& env) { env.SetPreference("debug", debug_at_start); });
    kvtest::ScopedClock clock(kApril9);
    s.logger->Log(mlDebug, mcModule, moPReader, 0, "", "debug");
    s.logger->Log(mlInfo, mcModule, moPReader, 1, "", "info");
    s.logger->Log(mlWarning, mcModule, moPReader, 2, "", "warning");
    s.logger->Log(mlError, mcModule, moPReader, 3, "", "error\nsecond");
    s.logger->Log(mlFatal, mcModule, moPReader, 4, "", "fatal");
    s.logger->Log(tagMsgLevel(7), mcModule, moPReader, 5, "", "seven");
    s.core->get_config()->set_debug(true);
    s.logger->Log(tagMsgLevel(-1), mcModule, moPReader, 6, "", "negative");
    s.logger->Log(mlDebug, mcModule, moPReader, 7, "", "debug later");

    const std::vector<std::string> got = Records(kvtest::ReadFile(s.env.DiagnosticLog()), "log");
    std::vector<std::string> expected;
    if (debug_at_start) expected.push_back("DEBUG 1365508800|0|2|0|0||debug");
    for (const char* record :
         {"INFO  1365508800|1|2|0|1||info", "WARN  1365508800|2|2|0|2||warning",
          "ERROR 1365508800|3|2|0|3||error second", "FATAL 1365508800|4|2|0|4||fatal",
          "ERROR 1365508800|7|2|0|5||seven", "ERROR 1365508800|-1|2|0|6||negative"})
        expected.push_back(record);
    // While the filter fixed at the start drops DEBUG, a later debug switch
    // lets the message into the day's file but not into the diagnostic log.
    if (debug_at_start) expected.push_back("DEBUG 1365508800|0|2|0|7||debug later");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Lines(kvtest::ReadFile(s.DayFile(kApril9))).back(), "1365508800|0|2|0|7||debug later");
}

TEST(KolvanLogger, DiagnosticCopies) {
    kvtest::ExpectChildPasses("KolvanLoggerChild.DISABLED_DiagnosticCopies", {"", "KV_DEBUG_AT_START=1"});
}

// Run by KolvanLogger.UnwritableDayFileIsReportedOncePerDay. The day's file
// cannot be opened (a folder or a link in its place, no permission) or written
// (the file size limit): the user learns of it once by an error event that
// names the file, beside one ERROR record; the session, the diagnostic copy
// and the sink still happen. The next day, or a day's file written again in
// between, arms the report anew.
TEST(KolvanLoggerChild, DISABLED_UnwritableDayFile) {
    Started s;
    kvtest::ScopedClock clock(kApril9);
    const std::string obstacle = std::getenv("KV_CASE");
    std::optional<kvtest::FileSizeLimit> limit;
    constexpr size_t kFull = 1 << 20;  // a day's file that fills the disk: more than the diagnostic log
    ASSERT_EQ(mkdir((s.work + "logs").c_str(), 0755), 0);
    const auto obstruct = [&](const std::string& day) {
        if (obstacle == "folder") {
            ASSERT_EQ(mkdir(day.c_str(), 0755), 0);
        } else if (obstacle == "link") {
            kvtest::WriteFile(s.env.Home() + "/elsewhere", "");
            ASSERT_EQ(symlink((s.env.Home() + "/elsewhere").c_str(), day.c_str()), 0);
        } else if (obstacle == "permission") {
            kvtest::WriteFile(day, "");
            ASSERT_EQ(chmod(day.c_str(), 0400), 0);
        } else {
            kvtest::WriteFile(day, std::string(kFull, 'x'));
            limit.emplace(kFull + 8);
        }
    };
    const int code = obstacle == "folder" ? EISDIR : obstacle == "link" ? ELOOP : obstacle == "permission" ? EACCES : EFBIG;
    const auto errorRecords = [&] {
        return Records(kvtest::ReadFile(s.env.DiagnosticLog()), "kolvan_logger").size();
    };
    const std::string day = s.DayFile(kApril9);
    obstruct(day);
    auto sink = std::make_shared<RecordingSink>();
    s.logger->AddSystemLogger(sink);
    for (int i = 0; i < 3; ++i) s.logger->Log(mlInfo, mcModule, moPSender, 2, "a.xml", "sent");
    EXPECT_EQ(s.core->get_session(), "2013-04-09");

    // The first message, then the report, then the others.
    const auto calls = sink->calls();
    ASSERT_EQ(calls.size(), 4u);
    const Call& report = calls[1];
    EXPECT_EQ(report.level, mlError);
    EXPECT_EQ(report.cls, mcSystem);  // no step fails for it
    EXPECT_EQ(report.origin, moPSender);
    EXPECT_EQ(report.code, code);
    EXPECT_EQ(report.subject, day);
    EXPECT_EQ(report.text, dorvel::common::Localize::getString(68));
    EXPECT_TRUE(report.text.rfind("Tagesprotokoll ", 0) == 0 || report.text.rfind("Le journal ", 0) == 0)
        << report.text;
    for (const size_t i : {0, 2, 3}) EXPECT_EQ(calls[i].text, "sent");
    ASSERT_EQ(errorRecords(), 1u);
    EXPECT_EQ(Records(kvtest::ReadFile(s.env.DiagnosticLog()), "kolvan_logger")[0].rfind(
                  "ERROR [KolvanLogger::Log][the message log " + day + " cannot be written: ", 0),
              0u);
    EXPECT_EQ(Records(kvtest::ReadFile(s.env.DiagnosticLog()), "log").size(), 3u);

    // The next day's file fails as well: reported again, once.
    clock.Set(kApril9 + 86400);
    const std::string next = s.DayFile(kApril9 + 86400);
    limit.reset();
    obstruct(next);
    s.logger->Log(mlInfo, mcModule, moPSender, 2, "b.xml", "sent");
    s.logger->Log(mlInfo, mcModule, moPSender, 2, "c.xml", "sent");
    ASSERT_EQ(sink->calls().size(), 7u);
    EXPECT_EQ(sink->calls()[5].subject, next);
    EXPECT_EQ(sink->calls()[5].cls, mcSystem);
    EXPECT_EQ(errorRecords(), 2u);

    // Once the obstacle is gone the day's file is written; a failure after
    // that is reported anew.
    limit.reset();
    if (obstacle != "write") {
        ASSERT_EQ(obstacle == "folder" ? rmdir(next.c_str()) : unlink(next.c_str()), 0);
    }
    s.logger->Log(mlInfo, mcModule, moPSender, 2, "d.xml", "sent");
    EXPECT_EQ(Lines(kvtest::ReadFile(next)).back(), "1365595200|1|2|4|2|d.xml|sent");
    {
        const dorvel::common::UniqueFd fd(::open(next.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const std::string fill(kFull, 'x');
        ASSERT_EQ(::write(fd.get(), fill.data(), fill.size()), ssize_t(fill.size()));
    }
    struct stat st {};
    ASSERT_EQ(stat(next.c_str(), &st), 0);
    limit.emplace(st.st_size + 8);
    s.logger->Log(mlInfo, mcModule, moPSender, 2, "e.xml", "sent");
    s.logger->Log(mlInfo, mcModule, moPSender, 2, "f.xml", "sent");
    limit.reset();
    ASSERT_EQ(sink->calls().size(), 11u);
    EXPECT_EQ(sink->calls()[9].code, EFBIG);
    EXPECT_EQ(sink->calls()[9].subject, next);
    EXPECT_EQ(errorRecords(), 3u);
    EXPECT_EQ(stat(next.c_str(), &st), 0);
    EXPECT_EQ(Lines(kvtest::ReadFile(next)).back(), std::string(kFull, 'x'));  // nothing of the two
}

TEST(KolvanLogger, UnwritableDayFileIsReportedOncePerDay) {
    std::vector<std::string> cases = {"KV_CASE=folder", "KV_CASE=link", "KV_CASE=write"};
    // The superuser opens a file whatever its permissions say.
    if (geteuid() != 0) cases.push_back("KV_CASE=permission");
    kvtest::ExpectChildPasses("KolvanLoggerChild.DISABLED_UnwritableDayFile", cases);
}
