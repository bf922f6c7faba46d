// The C interface over a core started against the stand-ins: runs on worker
// threads with their events delivered on this (the main) thread, busy answers,
// a worker thread that cannot be started, cancel, release while a run goes,
// the session close, and what the getters hand out.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "engine/StepSemaphore.h"
#include "foundation/Localize.h"
#include "foundation/Utf8String.h"
#include "macosx/kvInterface.h"
#include "macosx/kvTesting.h"
#include "tests/macosx/EntryPoints.h"
#include "platform/Multiprocessing.h"
#include "tests/support/CFSupport.h"
#include "tests/support/EventRecorder.h"
#include "transport/VelcrestClient.h"
#include "tests/support/StandinEngine.h"
#include "tests/support/WaitFor.h"

using kvtest::CF;
using kvtest::Str;
using kvtest::Text;
namespace dk = dorvel::kolvan;

namespace {

using kvtest::Delivered;

using Starter = int32_t (*)(__kvInstance*);

int32_t AutoOneA(__kvInstance* h) {
    CF name(Str("a.xml"));
    return kvAutoOne(h, name.str());
}

const struct {
    const char* name;
    Starter start;
} kStarters[] = {{"kvAuto", kvAuto},   {"kvRead", kvRead}, {"kvCheck", kvCheck},
                 {"kvAnonymize", kvAnonymize}, {"kvSend", kvSend}, {"kvWrite", kvWrite},
                 {"kvAutoOne", AutoOneA}};

class Api : public kvtest::StandinEngineTest {
protected:
    void SetUp() override {
        StandinEngineTest::SetUp();
        dk::HinClient::Waits waits;
        waits.start_polls = 5;
        waits.start_interval = std::chrono::milliseconds(200);
        waits.auth_polls = 400;
        waits.auth_interval = std::chrono::milliseconds(25);
        dk::testing::SetHinClientWaits(waits);
        rec_.hook = [this](const Delivered& e, CFStringRef, CFStringRef) {
            if (hook_) hook_(e);
        };
        handle_ = kvNewInstance(&kvtest::EventRecorder::Callback, &rec_);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        dk::testing::SetWorkerThreadStartFails(false);
        if (handle_) {
            EXPECT_EQ(kvRelease(handle_), 0);
        }
        handle_ = nullptr;
        WaitIdle();
        dk::testing::SetHinClientWaits(std::nullopt);
        StandinEngineTest::TearDown();
    }

    // Runs the main thread's waiting calls until the condition holds.
    void Pump(const std::function<bool()>& until) {
        const int fd = kvGetMainThreadCallFd();
        ASSERT_TRUE(kvtest::WaitFor([&] {
            if (until()) return true;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) kvProcessMainThreadCalls();
            return until();
        }));
    }

    static bool IsSummary(const Delivered& e, int origin) {
        return e.cls == mcModule && e.level == mlInfo && e.origin == origin && e.code == 1;
    }

    // Pumps until the summary of the step of origin has arrived (after the
    // first `from` events) and the run has given the semaphore back.
    void RunToEnd(int origin, size_t from = 0) {
        Pump([&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (IsSummary(events_[i], origin)) return true;
            return false;
        });
        WaitIdle();
    }

    // Waits until no run holds the step semaphore, running waiting calls.
    void WaitIdle() {
        std::shared_ptr<dk::StepSemaphore> sem = core()->get_step_semaphore();
        ASSERT_TRUE(kvtest::WaitFor([&] {
            if (sem->IsGreen()) {
                sem->SetGreen();
                return true;
            }
            kvProcessMainThreadCalls();
            return false;
        }));
    }

    std::vector<Delivered> Of(int origin, int cls, int code) const {
        std::vector<Delivered> out;
        for (const Delivered& e : events_)
            if (e.origin == origin && e.cls == cls && e.code == code) out.push_back(e);
        return out;
    }

    __kvInstance* handle_ = nullptr;
    kvtest::EventRecorder rec_;
    std::vector<Delivered>& events_ = rec_.events;
    std::function<void(const Delivered&)> hook_;
};

}  // namespace

// An automatic run: every event on the main thread, in order, with the
// handle's user pointer and strings the callback borrows. While it goes every
// starter and the session close answer busy, and the settings may be read and
// changed from the callback (the worker reads them meanwhile).
TEST_F(Api, AutomaticRunDeliversItsEventsOnTheMainThread) {
    PutInvoice("valid-v4.xml", Invoices(), "a.xml");
    PutInvoice("valid-v5.xml", Invoices(), "b.xml");
    int calls = 0;
    hook_ = [&](const Delivered&) {
        ++calls;
        CF centers(kvGetTrustCenters(handle_));
        EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(centers.ref)), 2);
        CF work(kvGetWorkDirectory(handle_));
        EXPECT_EQ(Text(work.ref), Work() + "/");
        CF session(kvGetSession(handle_));
        EXPECT_NE(session.ref, nullptr);
        EXPECT_EQ(kvSetTrustCenterID(handle_, 1), 0);
        EXPECT_EQ(kvGetTrustCenterID(handle_), 1);
        EXPECT_EQ(kvSetWithArchive(handle_, 1), 0);
    };
    ASSERT_EQ(kvAuto(handle_), 0);
    for (const auto& s : kStarters) EXPECT_EQ(s.start(handle_), 1001) << s.name;
    EXPECT_EQ(kvCloseSession(handle_), 1001);
    RunToEnd(dk::moPSender);

    EXPECT_EQ(calls, int(events_.size()));
    std::vector<int> order;
    for (const Delivered& e : events_) {
        EXPECT_TRUE(e.on_main);
        EXPECT_EQ(e.user_data, &rec_);
        EXPECT_EQ(e.subject_count, 1);
        EXPECT_EQ(e.text_count, 1);
        if (e.cls == mcModule && e.code == 1) order.push_back(e.origin);
    }
    EXPECT_EQ(order, (std::vector<int>{dk::moPReader, dk::moPChecker, dk::moPAnonymizer,
                                       dk::moPSender}));
    for (int origin : {dk::moPReader, dk::moPChecker, dk::moPAnonymizer, dk::moPSender}) {
        std::set<std::string> done;
        for (const Delivered& e : Of(origin, mcModule, 2)) done.insert(e.subject);
        EXPECT_EQ(done, (std::set<std::string>{"a.xml", "b.xml"})) << origin;
    }
    EXPECT_EQ(Names(Invoices()), std::vector<std::string>{});
    EXPECT_EQ(engine().tc().Requests("url").size(), 2u);
}

// Every starter, with no worker thread to be had: 1002, and the semaphore is
// free again at once (a session close does not meet a busy semaphore, and the
// next start works).
TEST_F(Api, AFailedThreadStartLeavesTheSemaphoreFree) {
    dk::testing::SetWorkerThreadStartFails(true);
    for (const auto& s : kStarters) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.start(handle_), 1002);
        EXPECT_EQ(kvCloseSession(handle_), 0);
        EXPECT_EQ(s.start(handle_), 1002);
    }
    dk::testing::SetWorkerThreadStartFails(false);
    EXPECT_TRUE(events_.empty());
    ASSERT_EQ(kvRead(handle_), 0);
    RunToEnd(dk::moPReader);
}

// kvAutoOne refuses what is not a bare file name before it takes the semaphore.
TEST_F(Api, OneFileRunTakesABareFileNameOnly) {
    for (const char* bad : {"", ".", "..", "a/b.xml", "/a.xml", "../a.xml", "a\x01.xml", "a\x7f",
                            "a\n.xml"}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        CF name(Str(bad));
        EXPECT_EQ(kvAutoOne(handle_, name.str()), 1002);
        EXPECT_EQ(kvCloseSession(handle_), 0);
    }
    EXPECT_EQ(kvAutoOne(handle_, nullptr), 1002);
    EXPECT_FALSE(dk::AbstractStep::auto_one_mode_);
    EXPECT_TRUE(events_.empty());
}

// The session stays open after a one-file send run; closing it is refused while
// a run goes (the run uses the client) and done when idle.
TEST_F(Api, SessionCloseWaitsForTheRun) {
    PutInvoice("valid-v4.xml", Invoices(), "one.xml");
    CF name(Str("one.xml"));
    ASSERT_EQ(kvAutoOne(handle_, name.str()), 0);
    EXPECT_EQ(kvCloseSession(handle_), 1001);
    RunToEnd(dk::moPSender);
    auto closes = [&] {
        size_t n = 0;
        for (const kvtest::Json& r : engine().tc().Requests("center"))
            if (r["rpc"]["method"].str() == "kolvan.session.close") ++n;
        return n;
    };
    const size_t before = closes();
    EXPECT_TRUE(core()->get_vc_client()->IsConnected());
    EXPECT_EQ(kvCloseSession(handle_), 0);
    EXPECT_EQ(closes(), before + 1);
    EXPECT_FALSE(core()->get_vc_client()->IsConnected());
    // A later automatic run handles every file again (one-file mode ended).
    PutInvoice("valid-v5.xml", Invoices(), "other.xml");
    const size_t from = events_.size();
    ASSERT_EQ(kvAuto(handle_), 0);
    RunToEnd(dk::moPSender, from);
    EXPECT_EQ(Names(Invoices()), std::vector<std::string>{});
}

// Cancel from inside the first event: the read step stops before its first
// file, the later steps end at once, the semaphore comes back once.
TEST_F(Api, CancelDuringARun) {
    PutInvoice("valid-v4.xml", Invoices(), "a.xml");
    PutInvoice("valid-v5.xml", Invoices(), "b.xml");
    hook_ = [&](const Delivered&) {
        if (events_.size() == 1) {
            EXPECT_EQ(kvCancel(handle_), 0);
        }
    };
    ASSERT_EQ(kvAuto(handle_), 0);
    RunToEnd(dk::moPReader);
    for (const Delivered& e : events_) EXPECT_EQ(e.origin, dk::moPReader);
    EXPECT_EQ(Of(dk::moPReader, mcModule, 5).size(), 1u);
    EXPECT_EQ(Names(Invoices()), (std::vector<std::string>{"a.xml", "b.xml"}));
    hook_ = nullptr;
    const size_t from = events_.size();
    ASSERT_EQ(kvRead(handle_), 0);
    RunToEnd(dk::moPReader, from);
    EXPECT_EQ(Names(Invoices()), std::vector<std::string>{});
}

// kvCancel while the run's configuration download waits for the Trust Center
// (its waits would last 20 s): the run ends within about a second.
TEST_F(Api, CancelEndsAWaitingExchange) {
    engine().tc().Control(R"({"paths": {"/down/config/kolvan.xml": {"stall": 60}}})");
    PutInvoice("valid-v4.xml", Invoices(), "a.xml");
    MakeDownloadDue();
    const auto fetches = [&] {
        size_t n = 0;
        for (const kvtest::Json& r : engine().tc().Requests()) n += r["path"].str() == "/down/config/kolvan.xml";
        return n;
    };
    const size_t before = fetches();
    ASSERT_EQ(kvAuto(handle_), 0);
    Pump([&] { return fetches() > before; });
    const auto cancelled = std::chrono::steady_clock::now();
    EXPECT_EQ(kvCancel(handle_), 0);
    RunToEnd(dk::moPReader);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(5));
    EXPECT_EQ(Of(dk::moPReader, mcModule, 5).size(), 1u);
    EXPECT_EQ(Names(Invoices()), std::vector<std::string>{"a.xml"});
}

// The session close after a cancelled run is not cut short by the cancel
// request that run left (the Trust Center takes longer than a cancel lets an
// exchange go on).
TEST_F(Api, TheSessionCloseAfterACancelledRunIsNotCut) {
    PutInvoice("valid-v4.xml", Invoices(), "one.xml");
    CF name(Str("one.xml"));
    ASSERT_EQ(kvAutoOne(handle_, name.str()), 0);
    RunToEnd(dk::moPSender);
    ASSERT_TRUE(core()->get_vc_client()->IsConnected());
    ASSERT_EQ(kvCancel(handle_), 0);  // no run goes: the flag stays as it is
    engine().tc().Control(R"({"methods": {"kolvan.session.close": {"stall": 1.5}}})");
    EXPECT_EQ(kvCloseSession(handle_), 0);
    EXPECT_FALSE(core()->get_vc_client()->IsConnected());
}

// Release while the worker waits for its next delivery: it is let go without
// the main thread running anything, no callback comes any more, and the run
// ends with its events in the log files only.
TEST_F(Api, ReleaseWhileARunGoes) {
    PutInvoice("valid-v4.xml", Invoices(), "a.xml");
    ASSERT_EQ(kvAuto(handle_), 0);
    Pump([&] { return !events_.empty(); });
    ASSERT_TRUE(kvtest::WaitFor([] { return dorvel::platform::MPRemoteCallsWaiting() == 1; }));
    const size_t delivered = events_.size();
    ASSERT_EQ(kvRelease(handle_), 0);
    handle_ = nullptr;
    std::shared_ptr<dk::StepSemaphore> sem = core()->get_step_semaphore();
    ASSERT_TRUE(kvtest::WaitFor([&] {
        if (!sem->IsGreen()) return false;
        sem->SetGreen();
        return true;
    }));
    EXPECT_EQ(dorvel::platform::MPRemoteCallsWaiting(), 0u);
    kvProcessMainThreadCalls();
    EXPECT_EQ(events_.size(), delivered);
    EXPECT_EQ(Names(Work("archive/" + core()->get_session())), std::vector<std::string>{"a.xml"});
}

// After kvRelease the handle is no longer live, and never becomes live again:
// a second release and a late call of every entry point get the failure
// answer and read nothing of the released record (the check asks the set of
// live handles first), the events of the core reach no callback, and a new
// handle never gets the old pointer, so the old one stays refused while the
// new one works.
TEST_F(Api, AReleasedHandleStaysReleased) {
    __kvInstance* released = handle_;
    ASSERT_EQ(kvRelease(released), 0);
    handle_ = nullptr;
    for (const kvtest::EntryPoint& e : kvtest::EntryPoints()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.call(released), kvtest::Expected(e.failure));
    }
    kvProcessMainThreadCalls();
    EXPECT_TRUE(events_.empty());

    // Released and made again several times: never the old pointer.
    std::set<__kvInstance*> seen{released};
    for (int i = 0; i < 5; ++i) {
        handle_ = kvNewInstance(&kvtest::EventRecorder::Callback, &rec_);
        ASSERT_NE(handle_, nullptr);
        EXPECT_TRUE(seen.insert(handle_).second) << "a released pointer came back";
        if (i < 4) {
            ASSERT_EQ(kvRelease(handle_), 0);
            handle_ = nullptr;
        }
    }
    for (__kvInstance* old : seen) {
        if (old == handle_) continue;
        for (const kvtest::EntryPoint& e : kvtest::EntryPoints()) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(e.call(old), kvtest::Expected(e.failure));
        }
    }
    // The newest handle still works: its settings, and a run whose events reach it.
    CF work(kvGetWorkDirectory(handle_));
    ASSERT_TRUE(work.ref);
    ASSERT_EQ(kvRead(handle_), 0);
    RunToEnd(dk::moPReader);
    EXPECT_FALSE(events_.empty());
}

// A handle whose HIN client was not found (no tool on PATH) or does not answer
// (its tool names a port nobody listens on) says so (kvGetAsasProblem), and
// the next run says it first, as a warning of the HIN client's class, in the
// event and the day's log, before its step opens. Once the HIN client answers
// again, the run's look finds it and says nothing.
TEST_F(Api, AMissingHinClientIsToldAndARunSaysItFirst) {
    const struct {
        const char* name;
        const char* knobs;  // the HIN client stand-in's while the handle is made
        bool noTool;
        int message;
    } cases[] = {{"no tool", "{}", true, 69},
                 {"not answering", R"({"listening": false, "tool_start": "nothing"})", false, 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kvRelease(handle_), 0);
        engine().hin().hin.Control(c.knobs);
        auto noTool = c.noTool ? std::make_unique<kvtest::ScopedEnv>("PATH", "/nonexistent") : nullptr;
        handle_ = kvNewInstance(&kvtest::EventRecorder::Callback, &rec_);
        ASSERT_NE(handle_, nullptr);
        const std::string said = dorvel::common::Localize::getString(c.message);
        {
            CF problem(kvGetAsasProblem(handle_));
            EXPECT_EQ(Text(problem.ref), said);
        }
        events_.clear();
        ASSERT_EQ(kvRead(handle_), 0);
        RunToEnd(dk::moPReader);
        ASSERT_FALSE(events_.empty());
        EXPECT_EQ(events_[0].level, mlWarning);
        EXPECT_EQ(events_[0].cls, mcAsas);
        EXPECT_EQ(events_[0].origin, dk::moPReader);
        EXPECT_EQ(events_[0].code, 16);
        EXPECT_EQ(events_[0].text, said);
        for (size_t i = 1; i < events_.size(); ++i) EXPECT_NE(events_[i].text, said) << i;
        const std::string log = kvtest::ReadFile(kvtest::EngineEnv::MessageLog(Work(), std::time(nullptr)));
        EXPECT_NE(log.find("|2|1|0|16||" + dorvel::common::Utf8String(said, dorvel::common::Utf8String::Utf8).ISO()), std::string::npos) << log;

        // The HIN client answers again: the next run looks, finds it, says nothing.
        noTool.reset();
        engine().hin().hin.Control(R"({"reset": true})");
        events_.clear();
        ASSERT_EQ(kvRead(handle_), 0);
        RunToEnd(dk::moPReader);
        for (const Delivered& e : events_) EXPECT_NE(e.cls, mcAsas) << e.text;
        CF none(kvGetAsasProblem(handle_));
        EXPECT_EQ(none.ref, nullptr);
    }
}

// What the engine's logger passes on reaches the callback mapped into range,
// the code cut to 32 bits.
TEST_F(Api, LoggedValuesArriveMappedAndCut) {
    std::thread worker([&] {
        auto logger = core()->get_logger();
        logger->Log(static_cast<dk::tagMsgLevel>(7), static_cast<dk::tagMsgClass>(9),
                    static_cast<dk::tagMsgOrigin>(12), 0x1FFFFFFFEL, "s.xml", "t");
        logger->Log(dk::mlInfo, dk::mcModule, dk::moPSender, 1, "", "second");
    });
    Pump([&] { return events_.size() == 2; });
    worker.join();
    EXPECT_EQ(events_[0].level, mlError);
    EXPECT_EQ(events_[0].cls, mcSystem);
    EXPECT_EQ(events_[0].origin, moPReader);
    EXPECT_EQ(events_[0].code, -2);
    EXPECT_EQ(events_[0].subject, "s.xml");
    EXPECT_EQ(events_[1].code, 1);
    EXPECT_EQ(events_[1].subject, "");
}

// Every object handed out is new and the caller's alone; a second call gives a
// new one.
TEST_F(Api, ObjectsHandedOutBelongToTheCaller) {
    using Getter = CFTypeRef (*)(__kvInstance*);
    const struct {
        const char* name;
        Getter get;
    } getters[] = {
        {"kvGetKolvanVersion", [](__kvInstance* h) -> CFTypeRef { return kvGetKolvanVersion(h); }},
        {"kvGetTrustCenters", [](__kvInstance* h) -> CFTypeRef { return kvGetTrustCenters(h); }},
        {"kvGetTrustCenter", [](__kvInstance* h) -> CFTypeRef { return kvGetTrustCenter(h); }},
        {"kvGetInputDirectory", [](__kvInstance* h) -> CFTypeRef { return kvGetInputDirectory(h); }},
        {"kvGetOutputDirectory", [](__kvInstance* h) -> CFTypeRef { return kvGetOutputDirectory(h); }},
        {"kvGetWorkDirectory", [](__kvInstance* h) -> CFTypeRef { return kvGetWorkDirectory(h); }},
        {"kvGetZsrDownFilter", [](__kvInstance* h) -> CFTypeRef { return kvGetZsrDownFilter(h); }},
        {"kvGetAsasLogin", [](__kvInstance* h) -> CFTypeRef { return kvGetAsasLogin(h); }},
        {"kvGetEan", [](__kvInstance* h) -> CFTypeRef { return kvGetEan(h); }},
        {"kvGetEsr", [](__kvInstance* h) -> CFTypeRef { return kvGetEsr(h); }},
        {"kvGetTcTel", [](__kvInstance* h) -> CFTypeRef { return kvGetTcTel(h); }},
        {"kvGetVcLog", [](__kvInstance* h) -> CFTypeRef { return kvGetVcLog(h); }},
        {"kvGetSession", [](__kvInstance* h) -> CFTypeRef { return kvGetSession(h); }},
        {"kvGetAsasVersion", [](__kvInstance* h) -> CFTypeRef { return kvGetAsasVersion(h); }},
        {"kvGetAsasLogins", [](__kvInstance* h) -> CFTypeRef { return kvGetAsasLogins(h); }},
        {"kvGetTCUpdateURL", [](__kvInstance* h) -> CFTypeRef { return kvGetTCUpdateURL(h); }},
        {"kvGetTCCertsURL", [](__kvInstance* h) -> CFTypeRef { return kvGetTCCertsURL(h); }},
    };
    for (const auto& g : getters) {
        SCOPED_TRACE(g.name);
        CF first(g.get(handle_));
        CF second(g.get(handle_));
        ASSERT_NE(first.ref, nullptr);
        EXPECT_EQ(CFGetRetainCount(first.ref), 1);
        EXPECT_NE(first.ref, second.ref);
    }
    // The strings inside an array are held by the array alone.
    CF centers(kvGetTrustCenters(handle_));
    for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(centers.ref)); ++i)
        EXPECT_EQ(CFGetRetainCount(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(centers.ref), i)), 1);
    // A string handed in stays the caller's.
    CF login(Str("kvtest1"));
    EXPECT_EQ(kvSetAsasLogin(handle_, login.str()), 0);
    EXPECT_EQ(CFGetRetainCount(login.ref), 1);
}
