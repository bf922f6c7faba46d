// The event sink: what a worker logs reaches the callback on the main thread,
// mapped into range, with strings that the callback borrows, and nothing after
// the sink was released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "macosx/AppLogger.h"
#include "platform/Multiprocessing.h"
#include "tests/support/CFSupport.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/WaitFor.h"

using dorvel::kolvan::AppLogger;
using kvtest::Text;
namespace dk = dorvel::kolvan;

namespace {

using Recorder = kvtest::EventRecorder;

// Waits for the condition, running the main thread's waiting calls with pump.
bool WaitFor(const std::function<bool()>& cond, bool pump) {
    return kvtest::WaitFor([&] {
        if (pump) dorvel::platform::MPProcessRemoteCalls();
        return cond();
    });
}

// Logs on a worker thread and pumps the main thread's queue until it is done.
void LogFromWorker(const std::function<void()>& log) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        log();
        done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, true));
    worker.join();
}

std::shared_ptr<AppLogger> NewSink(Recorder& r, kvEventCallback cb = Recorder::Callback) {
    return std::make_shared<AppLogger>(reinterpret_cast<__kvInstance*>(0x1234), cb, &r);
}

}  // namespace

TEST(AppLogger, MapsValuesIntoRangeAndCutsTheCode) {
    const struct {
        uint32_t level, cls, origin;
        long code;
        int wantLevel, wantClass, wantOrigin;
        int32_t wantCode;
    } rows[] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {4, 3, 8, 1, 4, 3, 8, 1},
        {5, 4, 9, 2, 3, 0, 0, 2},
        {7, 9, 12, 3, 3, 0, 0, 3},
        {0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFFu, -1, 3, 0, 0, -1},
        {1, 2, 4, 2147483647L, 1, 2, 4, INT32_MAX},
        {1, 2, 4, 2147483648L, 1, 2, 4, INT32_MIN},
        {1, 2, 4, 0x100000005L, 1, 2, 4, 5},
        {1, 2, 4, 0x1FFFFFFFFL, 1, 2, 4, -1},
    };
    Recorder r;
    auto sink = NewSink(r);
    LogFromWorker([&] {
        for (const auto& row : rows)
            sink->Log(static_cast<dk::tagMsgLevel>(row.level), static_cast<dk::tagMsgClass>(row.cls),
                      static_cast<dk::tagMsgOrigin>(row.origin), row.code, "file.xml", "text");
    });
    ASSERT_EQ(r.events.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const kvtest::Delivered& e = r.events[i];
        EXPECT_EQ(e.level, rows[i].wantLevel);
        EXPECT_EQ(e.cls, rows[i].wantClass);
        EXPECT_EQ(e.origin, rows[i].wantOrigin);
        EXPECT_EQ(e.code, rows[i].wantCode);
        EXPECT_EQ(e.subject, "file.xml");
        EXPECT_EQ(e.text, "text");
        EXPECT_EQ(e.user_data, &r);
        EXPECT_TRUE(e.on_main);
    }
}

TEST(AppLogger, StringsAreNeverNullAndTheCallbackBorrowsThem) {
    Recorder r;
    CFStringRef kept = nullptr;
    r.hook = [&](const kvtest::Delivered&, CFStringRef subject, CFStringRef) {
        if (!kept) kept = static_cast<CFStringRef>(CFRetain(subject));
    };
    auto sink = NewSink(r);
    LogFromWorker([&] {
        sink->Log(dk::mlInfo, dk::mcModule, dk::moPReader, 2, "kept.xml", "Gr\xC3\xBC\xC3\x9F" "e");
        sink->Log(dk::mlWarning, dk::mcModule, dk::moPReader, 2, "", "no subject");
        sink->Log(dk::mlError, dk::mcModule, dk::moPReader, 3, "bad\xFF", "bad \xC3");
    });
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0].text, "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(r.events[1].subject, "");
    // Bytes that are not UTF-8 arrive as empty strings.
    EXPECT_EQ(r.events[2].subject, "");
    EXPECT_EQ(r.events[2].text, "");
    // During the call the sink holds the one reference of each string.
    for (const kvtest::Delivered& e : r.events) {
        EXPECT_EQ(e.subject_count, 1);
        EXPECT_EQ(e.text_count, 1);
    }
    // The retained one outlives the call, now held by the callback alone.
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Text(kept), "kept.xml");
    EXPECT_EQ(CFGetRetainCount(kept), 1);
    CFRelease(kept);
}

TEST(AppLogger, EventsOfOneWorkerArriveInTheOrderLogged) {
    Recorder r;
    auto sink = NewSink(r);
    LogFromWorker([&] {
        for (int i = 0; i < 200; ++i)
            sink->Log(dk::mlInfo, dk::mcModule, dk::moPSender, i, std::to_string(i), "t");
    });
    ASSERT_EQ(r.events.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(r.events[i].code, i);
}

TEST(AppLogger, NullCallbackDropsEvents) {
    Recorder r;
    auto sink = NewSink(r, nullptr);
    LogFromWorker([&] { sink->Log(dk::mlInfo, dk::mcModule, dk::moPReader, 0, "a", "b"); });
    EXPECT_TRUE(r.events.empty());
}

// A message logged on the main thread itself is delivered at once.
TEST(AppLogger, OnTheMainThreadDeliversAtOnce) {
    Recorder r;
    auto sink = NewSink(r);
    sink->Log(dk::mlInfo, dk::mcModule, dk::moPReader, 4, "a", "b");
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].code, 4);
}

// Release while a delivery waits for the main thread: the worker goes on
// without the main thread pumping, nothing is called then or later.
TEST(AppLogger, ReleaseLetsAWaitingWorkerGoAndCallsNothing) {
    Recorder r;
    auto sink = NewSink(r);
    std::atomic<int> logged{0};
    std::thread worker([&] {
        sink->Log(dk::mlInfo, dk::mcModule, dk::moPReader, 1, "waiting", "t");
        ++logged;
        sink->Log(dk::mlInfo, dk::mcModule, dk::moPReader, 2, "after", "t");
        ++logged;
    });
    ASSERT_TRUE(WaitFor([] { return dorvel::platform::MPRemoteCallsWaiting() == 1; }, false));
    sink->Release();
    EXPECT_TRUE(WaitFor([&] { return logged == 2; }, false));
    worker.join();
    dorvel::platform::MPProcessRemoteCalls();
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(sink->released());
}

// The delivery record checks the sink itself: a record made while the sink was
// live and run after Release calls nothing, whichever way it reaches the main
// thread (here directly, and queued outside the sink's call group, which
// Release cannot cancel); one run before Release delivers.
TEST(AppLogger, ADeliveryRecordRunAfterReleaseCallsNothing) {
    Recorder r;
    auto sink = NewSink(r);
    auto record = [&](int64_t code) {
        return dk::AppLogEvent{sink->handle(), ::mlInfo, ::mcModule, ::moPReader, code,
                               CFSTR("subject"), CFSTR("text"), sink->user_data(), sink.get()};
    };
    dk::AppLogEvent before = record(1);
    dk::AppLogEvent direct = record(2);
    dk::AppLogEvent queued = record(3);
    EXPECT_EQ(dk::MPLRE(&before), nullptr);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].code, 1);

    std::atomic<bool> ran{false};
    std::thread worker([&] {
        MPRemoteCall(dk::MPLRE, &queued, kMPOwningProcessRemoteContext);
        ran = true;
    });
    ASSERT_TRUE(WaitFor([] { return dorvel::platform::MPRemoteCallsWaiting() == 1; }, false));
    sink->Release();
    EXPECT_EQ(dk::MPLRE(&direct), nullptr);
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }, true));  // the queued record runs now
    worker.join();
    EXPECT_EQ(r.events.size(), 1u);

    // A sink without a callback: its records call nothing either.
    auto silent = NewSink(r, nullptr);
    dk::AppLogEvent none{silent->handle(), ::mlInfo, ::mcModule, ::moPReader, 4,
                         CFSTR("s"), CFSTR("t"), silent->user_data(), silent.get()};
    EXPECT_EQ(dk::MPLRE(&none), nullptr);
    EXPECT_EQ(r.events.size(), 1u);
}

// The callback may call back into the sink's world (here: log again on the
// main thread, as a callback calling the C interface would), without a
// deadlock.
TEST(AppLogger, CallbackMayLogFromInsideItself) {
    Recorder r;
    auto sink = NewSink(r);
    bool nested = false;
    r.hook = [&](const kvtest::Delivered&, CFStringRef, CFStringRef) {
        if (nested) return;
        nested = true;
        sink->Log(dk::mlInfo, dk::mcModule, dk::moPReader, 99, "inner", "t");
    };
    LogFromWorker([&] { sink->Log(dk::mlInfo, dk::mcModule, dk::moPReader, 1, "outer", "t"); });
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].code, 1);
    EXPECT_EQ(r.events[1].code, 99);
}
