// The step runner, the read and write steps and the core's step operations,
// run by a core against the HIN and Trust Center stand-ins: the events that
// reach the registered sink, in order, and where the files end up.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/ClientException.h"
#include "engine/Kolvan.h"
#include "engine/ReadWriteSteps.h"
#include "engine/StepWorkObject.h"
#include "foundation/Exception.h"
#include "foundation/Localize.h"
#include "foundation/Path.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StandinEngine.h"

using namespace dorvel::kolvan;
using dorvel::common::Localize;
using dorvel::common::Path;
using kvtest::Event;
using kvtest::FileExists;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

// Expected texts are looked up by id in the same localized table the engine uses, so the
// comparisons hold whatever wording the table carries.
std::string Msg(int id) { return Localize::getString(id); }

// The events of the step runner, for a step of the given origin and label.
struct Vocabulary {
    int origin;
    std::string label;
    // Event values are listed in the order level, class, origin, code, subject, text. The text
    // passes through FormatMessage127, so a long label comes out cut here just as it does in the
    // step.
    Event Started() const { return {mlInfo, mcModule, origin, 0, "", FormatMessage127(Msg(27).c_str(), label.c_str())}; }
    // The code field carries the number of files itself, so a count of two has code 2, the same as
    // Done. Only the class mcCount tells them apart, which is why hooks waiting for a finished
    // file check the class or use a different number of files.
    Event Count(int n) const { return {mlInfo, mcCount, origin, n, "", FormatMessage127(Msg(9).c_str(), n)}; }
    Event NoFile() const { return {mlWarning, mcModule, origin, 4, "", Msg(31)}; }
    Event Cancelled() const { return {mlWarning, mcModule, origin, 5, "", Msg(32)}; }
    Event NoRule(const std::string& file) const { return {mlWarning, mcModule, origin, 26, file, Msg(57)}; }
    Event Summary(int ok, int err) const {
        return {mlInfo, mcModule, origin, 1, "", FormatMessage127(Msg(28).c_str(), label.c_str(), ok, err)};
    }
    // The text is empty for this one; the missing file is told by the subject alone.
    Event OneFileMissing(const std::string& file) const { return {mlError, mcModule, origin, 28, file, ""}; }
    // Code and text id are separate because one code can go with several texts: code 6 appears
    // with text 33 for a path that is too short and with text 48 for a folder that is missing.
    Event Refused(long code, int text) const { return {mlError, mcModule, origin, code, "", Msg(text)}; }
    Event Done(const std::string& file, int text = 29) const { return {mlInfo, mcModule, origin, 2, file, Msg(text)}; }
    Event NotDone(const std::string& file) const { return {mlWarning, mcModule, origin, 3, file, Msg(30)}; }
};

const Vocabulary kRead{moPReader, "Einlesen"};
const Vocabulary kWrite{moPWriter, "Auslesen"};

// The events without the diagnostic-level ones, each run of events about
// files sorted by file name (the folder lists its files in no fixed order).
std::vector<Event> Normalized(std::vector<Event> events) {
    events.erase(std::remove_if(events.begin(), events.end(),
                                [](const Event& e) { return e.level == mlDebug; }),
                 events.end());
    // Events without a subject act as fences and keep their places. For example Started, Count,
    // b.xml, a.xml, Summary becomes Started, Count, a.xml, b.xml, Summary, so the order between
    // the phases of a run is still tested.
    for (auto it = events.begin(); it != events.end();) {
        if (it->subject.empty()) {
            ++it;
            continue;
        }
        auto end = std::find_if(it, events.end(), [](const Event& e) { return e.subject.empty(); });
        // The sort must be stable: two events about the same file, such as the archive copy and
        // the move of one answer, have to stay in the order they were sent. Names compare by byte,
        // so "B.XML" comes before "a.xml".
        std::stable_sort(it, end, [](const Event& a, const Event& b) { return a.subject < b.subject; });
        it = end;
    }
    return events;
}

// A read step whose Handle does something of the test's first.
class HookedReadStep : public ReadStep {
public:
    using Hook = std::function<void(int, const std::shared_ptr<StepWorkObject>&)>;
    // An empty label leaves the one set by ReadStep in place. The override happens in the body
    // because the base constructor has to set its own label first.
    HookedReadStep(std::shared_ptr<Kolvan> core, Hook before,
                   std::string label = "")
        : ReadStep(std::move(core)), before_(std::move(before)) {
        if (!label.empty()) module_label_ = label;
    }
    // The hook gets a call number that starts at 1 and runs before the file is touched. If it
    // throws, ReadStep::Handle is not reached and the file of that call stays in the invoice
    // folder.
    void Handle(std::shared_ptr<StepWorkObject> work) override {
        before_(++calls_, work);
        // The work object is moved away here, so the hook has to be called before this line.
        ReadStep::Handle(std::move(work));
    }
    // Counts instead of calling the base version, so a test can tell a run that reached its end
    // (1) from one that an exception broke off (0).
    void Cleanup() override { ++cleanups; }
    int cleanups = 0;

private:
    Hook before_;
    int calls_ = 0;
};

class StepRunner : public kvtest::StandinEngineTest {};

}  // namespace

TEST_F(StepRunner, ReadStepEventsAndFiles) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // fixture ("" = a folder) -> name
        // Names already occupied in "input" before the run. They are filled with the text
        // "earlier", and an invoice of the same name must then arrive under a numbered name such
        // as a.1.xml.
        std::vector<std::string> input_before;
        std::vector<Event> events;
        std::vector<std::string> invoices_after, input_after, err_after;
    } rows[] = {
        {"empty", {}, {}, {kRead.Started(), kRead.Count(0), kRead.NoFile(), kRead.Summary(0, 0)}, {}, {}, {}},
        {"only xml in any case",
         {{"valid-v4.xml", "a.xml"}, {"valid-v5.xml", "B.XML"}, {"valid-v4.xml", "c.txt"},
          {"valid-v4.xml", "d.xml.bak"}, {"valid-v4.xml", "noext"}, {"", "sub.xml"}},
         {},
         {kRead.Started(), kRead.Count(2), kRead.Done("B.XML"), kRead.Done("a.xml"), kRead.Summary(2, 0)},
         {"c.txt", "d.xml.bak", "noext", "sub.xml"},
         {"B.XML", "a.xml"},
         {}},
        {"no rule",
         {{"unknown-version.xml", "old.xml"}, {"valid-v4.xml", "a.xml"}},
         {},
         {kRead.Started(), kRead.Count(2), kRead.Done("a.xml"), kRead.NoRule("old.xml"), kRead.Summary(1, 1)},
         {},
         {"a.xml"},
         {"old.xml"}},
        {"name taken",
         {{"valid-v4.xml", "a.xml"}},
         {"a.xml"},
         {kRead.Started(), kRead.Count(1), kRead.Done("a.xml"), kRead.Summary(1, 0)},
         {},
         {"a.1.xml", "a.xml"},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row works on a fresh engine and fresh folders. The framework also calls SetUp and
        // TearDown around the whole test, so both have to bear being called repeatedly.
        SetUp();
        for (const auto& [fixture, name] : row.files) {
            // An empty fixture name makes a folder. With "sub.xml" this checks that a folder with
            // a matching extension is neither counted nor moved: six entries lie there, and the
            // count is 2.
            if (fixture.empty())
                std::filesystem::create_directories(Invoices() + "/" + name);
            else
                PutInvoice(fixture, Invoices(), name);
        }
        std::filesystem::create_directories(Work("input"));
        for (const auto& name : row.input_before) WriteFile(Work("input/" + name), "earlier");
        core()->RunReadStep();
        EXPECT_EQ(row.events, Normalized(sink_->Events()));
        EXPECT_EQ(row.invoices_after, Names(Invoices()));
        EXPECT_EQ(row.input_after, Names(Work("input")));
        EXPECT_EQ(row.err_after, Names(ErrFolder()));
        // What lands in "input" is the file as it was.
        if (FileExists(Work("input/a.xml")) && row.input_before.empty()) {
            // The fixture can be fixed because a.xml is made from valid-v4.xml in each row that
            // has it. The row with an earlier a.xml is left out, since that name was already taken
            // by a file with other content.
            EXPECT_EQ(ReadFile(kvtest::FixturePath("trustcenter/invoices/valid-v4.xml")),
                      ReadFile(Work("input/a.xml")));
        }
        TearDown();
    }
}

TEST_F(StepRunner, RefusedSettingsEndTheRunWithTheSummaryOfTheCore) {
    const struct {
        const char* name;
        std::function<void()> change;
        // A refused folder is reported after the start event, while a missing trust center is
        // refused before it, so that row expects no Started. In both cases the closing summary is
        // 0 and 0.
        std::vector<Event> events;
    } rows[] = {
        {"invoice folder one character",
         [this] { config()->set_path_invoice(Path("/", true)); },
         {kRead.Started(), kRead.Refused(6, 33), kRead.Summary(0, 0)}},
        {"invoice folder missing",
         [this] { config()->set_path_invoice(Path(Invoices() + "/gone", true)); },
         {kRead.Started(), kRead.Refused(6, 48), kRead.Summary(0, 0)}},
        {"work folder not set",
         // Relative, so that the message log goes below the test's folder.
         [this] {
             // The assertion leaves only this lambda when it fails, not the whole test. The
             // changed directory belongs to the process and outlasts the row, so the loop has to
             // change it back.
             ASSERT_EQ(0, ::chdir(Dir().c_str()));
             config()->set_path_work(Path("w", true));
         },
         {kRead.Started(), kRead.Refused(7, 34), kRead.Summary(0, 0)}},
        {"no trust center",
         [this] { config()->set_current_center(nullptr); },
         {kRead.Refused(9, 36), kRead.Summary(0, 0)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // Gives the refused run a file it could have moved; the check after the run that it is
        // still there would otherwise prove nothing.
        PutInvoice("valid-v4.xml", Invoices(), "a.xml");
        // Has to come after SetUp, which prepares the settings that the row then spoils.
        row.change();
        kvtest::LogCapture log;
        core()->RunReadStep();
        EXPECT_EQ(row.events, Normalized(sink_->Events()));
        // The sink gets the refusal as an event, while the log gets the exception that ended the
        // run, with the step's label in front.
        EXPECT_TRUE(log.Contains("Exception in Einlesen: Runtime exception: AbstractStep::Run failed"))
            << log.Text();
        EXPECT_EQ(nullptr, core()->get_current_step());
        EXPECT_TRUE(FileExists(Invoices() + "/a.xml"));
        // The refusal must come before any folder is made below the relative work path.
        EXPECT_FALSE(FileExists(Dir() + "/w/err"));
        // Leaves the test's folder before TearDown, so that the next row does not start with a
        // current directory that belonged to this one.
        ASSERT_EQ(0, ::chdir("/"));
        TearDown();
    }
}

TEST_F(StepRunner, CancelAndOneFileMode) {
    // Stopped before the run: nothing at all.
    PutInvoice("valid-v4.xml", Invoices(), "a.xml");
    // The flag is static and shared by all steps, so it outlives a run. The test clears it by hand
    // before the next run, which would otherwise report nothing either.
    AbstractStep::stop_ = true;
    core()->RunReadStep();
    EXPECT_EQ(std::vector<Event>{}, sink_->Events());
    AbstractStep::stop_ = false;

    // Cancel seen after the first of three files.
    PutInvoice("valid-v4.xml", Invoices(), "b.xml");
    PutInvoice("valid-v4.xml", Invoices(), "c.xml");
    // The hook is called while the event is being delivered, so the flag is already set when the
    // runner turns to the second file. The first file is finished by then and counts as a success.
    sink_->hook = [](const Event& e) {
        if (e.code == 2 && e.cls == mcModule) AbstractStep::stop_ = true;
    };
    core()->RunReadStep();
    // Left in place, the hook would set the stop flag again at the next finished file and disturb
    // the one-file runs below.
    sink_->hook = nullptr;
    std::vector<Event> events = Normalized(sink_->Events());
    ASSERT_EQ(5u, events.size()) << ::testing::PrintToString(events);
    EXPECT_EQ(kRead.Count(3), events[1]);
    // Only the code is compared, because the folder gives its files in no fixed order and any of
    // the three may have come first.
    EXPECT_EQ(2, events[2].code);
    EXPECT_EQ(kRead.Cancelled(), events[3]);
    EXPECT_EQ(kRead.Summary(1, 0), events[4]);
    EXPECT_EQ(2u, Names(Invoices()).size());
    AbstractStep::stop_ = false;

    // One-file mode: only the named file; a missing or unsafe name is missing.
    for (const char* name : {"zz.xml", "../a.xml", ""}) {
        sink_->Clear();
        AbstractStep::AutoOneMode(true, name);
        core()->RunReadStep();
        // A missing file is reported in place of the count: no Count event is sent, and the
        // missing file does not appear as an error in the summary.
        EXPECT_EQ((std::vector<Event>{kRead.Started(), kRead.OneFileMissing(name), kRead.Summary(0, 0)}),
                  sink_->Events())
            << name;
    }
    sink_->Clear();
    // Both names are read before the run changes the folder. The second one is asked for, so a run
    // that simply took the first file listed would fail the checks.
    const std::string other = Names(Invoices())[0];
    const std::string named = Names(Invoices())[1];
    AbstractStep::AutoOneMode(true, named);
    core()->RunReadStep();
    EXPECT_EQ((std::vector<Event>{kRead.Started(), kRead.Count(1), kRead.Done(named), kRead.Summary(1, 0)}),
              Normalized(sink_->Events()));
    EXPECT_EQ(std::vector<std::string>{other}, Names(Invoices()));
}

TEST_F(StepRunner, FailuresInsideARun) {
    for (const char* name : {"a.xml", "b.xml", "c.xml"}) PutInvoice("valid-v4.xml", Invoices(), name);

    // A ClientException from Handle ends the run: its message, no clean-up,
    // the core's summary; the step and its work objects go.
    auto step = std::make_shared<HookedReadStep>(core(), [](int call, const auto&) {
        // The first call goes through and the second throws, which gives five events: Started,
        // Count, one Done, the thrown message and the summary.
        if (call == 2) throw ClientException(mlError, mcModule, moPReader, 99, "x.xml", "boom");
    });
    // Watches the step without owning it. Once the test drops its own pointer the step must be
    // gone, which shows that the core kept no reference after the failed run.
    std::weak_ptr<AbstractStep> weak = step;
    core()->RunStep(step);
    std::vector<Event> events = sink_->Events();
    ASSERT_EQ(5u, events.size()) << ::testing::PrintToString(events);
    EXPECT_EQ(2, events[2].code);
    EXPECT_EQ((Event{mlError, mcModule, moPReader, 99, "x.xml", "boom"}), events[3]);
    // The summary says 0 and 0 although one file was moved, because it comes from the core and not
    // from the step's own counters.
    EXPECT_EQ(kRead.Summary(0, 0), events[4]);
    EXPECT_EQ(0, step->cleanups);
    step.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(2u, Names(Invoices()).size());

    // The message goes out as it was thrown, its origin included.
    sink_->Clear();
    // Throws at the first call, so no file is moved and the next run still finds two. The fatal
    // level and the sender's origin differ from what a read step sends, so a rewritten message
    // would show up.
    auto elsewhere = std::make_shared<HookedReadStep>(core(), [](int, const auto&) {
        throw ClientException(mlFatal, mcSystem, moPSender, 98, "y.xml", "thrown elsewhere");
    });
    core()->RunStep(elsewhere);
    events = sink_->Events();
    ASSERT_EQ(4u, events.size()) << ::testing::PrintToString(events);
    EXPECT_EQ((Event{mlFatal, mcSystem, moPSender, 98, "y.xml", "thrown elsewhere"}), events[2]);
    EXPECT_EQ(kRead.Summary(0, 0), events[3]);

    // Another failure (a file exception of Handle): no event of the step.
    sink_->Clear();
    auto failing = std::make_shared<HookedReadStep>(core(), [](int, const auto&) {
        throw dorvel::common::FileNotFoundException("gone", 0);
    });
    core()->RunStep(failing);
    EXPECT_EQ((std::vector<Event>{kRead.Started(), kRead.Count(2), kRead.Summary(0, 0)}), sink_->Events());
}

TEST_F(StepRunner, AFileThatVanishesFailsAlone) {
    for (const char* name : {"a.xml", "b.xml", "c.xml"}) PutInvoice("valid-v4.xml", Invoices(), name);
    // The files are deleted after the folder was listed and counted, so the run still tries all
    // three. Only the file of the first call survives, whichever that is.
    auto step = std::make_shared<HookedReadStep>(
        core(), [&](int call, const std::shared_ptr<StepWorkObject>& work) {
            if (call != 1) return;
            // The other two go before their turn.
            for (const std::string& name : Names(Invoices()))
                if (name != work->get_src_file_path().GetFileName())
                    std::filesystem::remove(Invoices() + "/" + name);
        });
    core()->RunStep(step);
    const std::vector<Event> events = Normalized(sink_->Events());
    // Eight events: Started, Count and Summary, one Done for the surviving file, and for each of
    // the two lost files a system error and a warning that it was not done.
    ASSERT_EQ(8u, events.size()) << ::testing::PrintToString(events);
    EXPECT_EQ(kRead.Summary(1, 2), events.back());
    EXPECT_EQ(1u, sink_->Of(mcModule, 2).size());
    ASSERT_EQ(2u, sink_->Of(mcModule, 3).size());
    // The expected event is built from the subject received, because it is not fixed which two
    // files vanish. The comparison therefore covers the other fields.
    EXPECT_EQ(kRead.NotDone(sink_->Of(mcModule, 3)[0].subject), sink_->Of(mcModule, 3)[0]);
    ASSERT_EQ(2u, sink_->Of(mcSystem).size());
    for (const Event& e : sink_->Of(mcSystem)) {
        // System events carry the errno value as their code.
        EXPECT_EQ(ENOENT, e.code);
        EXPECT_EQ(mlError, e.level);
    }
    // Unlike an exception that leaves Handle, failures of single files let the run reach its
    // clean-up.
    EXPECT_EQ(1, step->cleanups);
}

TEST_F(StepRunner, AWriteThatFailsKeepsTheSource) {
    // An invoice larger than the files the process may write.
    std::string text = ReadFile(kvtest::FixturePath("trustcenter/invoices/valid-v4.xml"));
    // The padding is an XML comment right after the declaration, so the invoice stays well-formed
    // and only its size changes. At more than 200000 bytes it is over twice the limit set below.
    text.insert(text.find("?>") + 2, "\n<!--" + std::string(200000, 'x') + "-->");
    WriteFile(Invoices() + "/big.xml", text);
    {
        // Bound to this block, so that the limit is gone again before the test reads files and
        // checks results.
        kvtest::FileSizeLimit limit(100000);
        core()->RunReadStep();
    }
    // The system error names the full path and the warning only the file name. The leading slash
    // sorts before "b", so Normalized keeps the two in the order sent. The summary counts this
    // file neither as done nor as an error, unlike the files that vanish.
    EXPECT_EQ((std::vector<Event>{kRead.Started(), kRead.Count(1),
                                  Event{mlError, mcSystem, moPReader, EFBIG, Invoices() + "/big.xml",
                                        "File too large"},
                                  kRead.NotDone("big.xml"), kRead.Summary(0, 0)}),
              Normalized(sink_->Events()));
    EXPECT_EQ(text, ReadFile(Invoices() + "/big.xml"));
    // No partly written copy may stay behind in "input".
    EXPECT_EQ(std::vector<std::string>{}, Names(Work("input")));
}

TEST_F(StepRunner, LongLabelsAreCut) {
    // The label is 140 bytes long, with a two-byte character at offset 130. A cut at 127 bytes
    // falls before it, so the expected text is 127 times "L" and nothing else.
    const std::string label = std::string(130, 'L') + "\xC3\xBC" + std::string(8, 'L');
    auto step = std::make_shared<HookedReadStep>(core(), [](int, const auto&) {}, label);
    core()->RunStep(step);
    const std::vector<Event> events = sink_->Events();
    // With no invoices the events are Started, Count, NoFile and Summary. In the last one the cut
    // also removes the numbers that follow the label.
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ(std::string(127, 'L'), events[0].text);
    EXPECT_EQ(std::string(127, 'L'), events[3].text);
}

TEST_F(StepRunner, WriteStepDeliversAnswers) {
    const auto answer = [&](const std::string& name, const std::string& fixture) {
        PutInvoice(fixture, Work("responses"), name);
    };
    // Archiving on: a copy in the answers archive of the day, then the move.
    answer("123.xml", "valid-v4.xml");
    answer("old.xml", "unknown-version.xml");
    core()->RunWriteStep();
    // 123.xml is reported twice, once for the archive copy and once for the move, yet the summary
    // counts one success because it counts files. The answer without a rule goes to the error
    // folder and is not archived.
    EXPECT_EQ((std::vector<Event>{kWrite.Started(), kWrite.Count(2), kWrite.Done("123.xml"),
                                  kWrite.Done("123.xml"), kWrite.NoRule("old.xml"), kWrite.Summary(1, 1)}),
              Normalized(sink_->Events()));
    EXPECT_EQ(std::vector<std::string>{"123.xml"}, Names(Answers()));
    std::string archive = config()->get_path_archive_response().ToString();
    EXPECT_EQ(std::vector<std::string>{"123.xml"}, Names(archive));
    EXPECT_EQ(std::vector<std::string>{}, Names(Work("responses")));
    EXPECT_EQ(std::vector<std::string>{"old.xml"}, Names(ErrFolder()));

    // Archiving off: nothing below the archive; the name taken (by another
    // answer) gets a number.
    sink_->Clear();
    config()->set_archive(false);
    // Same name as the answer delivered before but another content, so the earlier one must be
    // kept and the new one lands as 123.1.xml. With archiving off there is a single Done.
    answer("123.xml", "valid-v5.xml");
    core()->RunWriteStep();
    EXPECT_EQ((std::vector<Event>{kWrite.Started(), kWrite.Count(1), kWrite.Done("123.xml"), kWrite.Summary(1, 0)}),
              Normalized(sink_->Events()));
    EXPECT_EQ((std::vector<std::string>{"123.1.xml", "123.xml"}), Names(Answers()));
    EXPECT_EQ(std::vector<std::string>{"123.xml"}, Names(archive));

    // Refused folders.
    const struct {
        const char* name;
        std::function<void()> change;
        Event refusal;
    } rows[] = {
        {"answer folder one character", [&] { config()->set_path_response(Path("/", true)); }, kWrite.Refused(7, 34)},
        {"responses missing", [&] { std::filesystem::remove_all(Work("responses")); }, kWrite.Refused(23, 50)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sink_->Clear();
        // Undoes what the row before did to the answer folder, so that each row is refused for its
        // own reason. The row that deletes "responses" comes last because the folder is not made
        // again.
        config()->set_path_response(Path(Answers(), true));
        row.change();
        core()->RunWriteStep();
        EXPECT_EQ((std::vector<Event>{kWrite.Started(), row.refusal, kWrite.Summary(0, 0)}), sink_->Events());
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define KV_HEAP_COUNTED 0
#else
#define KV_HEAP_COUNTED 1
#endif

TEST_F(StepRunner, ARunHoldsOneInvoiceAtATime) {
    // Tested at run time and not by the preprocessor, so the body below is compiled in both kinds
    // of build.
    if (!KV_HEAP_COUNTED) GTEST_SKIP() << "the sanitizer's allocator keeps no such count";
    // Twenty invoices of about two megabytes each.
    std::string text = ReadFile(kvtest::FixturePath("trustcenter/invoices/valid-v4.xml"));
    // 2 << 20 is 2097152, so each text is a little over two megabytes.
    text.insert(text.find("?>") + 2, "\n<!--" + std::string(2 << 20, 'x') + "-->");
    for (int i = 0; i < 20; ++i) WriteFile(Invoices() + "/i" + std::to_string(i) + ".xml", text);
    // The allocator counts blocks from its heap and blocks mapped on their own separately. A text
    // of this size may be in either, so both numbers are added.
    const auto inUse = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const size_t before = inUse();
    size_t most = 0;
    sink_->hook = [&](const Event& e) {
        // Taken at each finished file, while its work object may still be alive. The count event
        // has code 20 here and does not match.
        if (e.code == 2) most = std::max(most, inUse());
    };
    core()->RunReadStep();
    sink_->hook = nullptr;
    EXPECT_EQ(20u, Names(Work("input")).size());
    // Holding them all would take twenty texts and twenty trees.
    EXPECT_LT(most - std::min(most, before), 8 * text.size()) << most << " " << before;
}

// A run opens each of its folders once; one removed during the run is made
// again for the next file, which lands there as it would have.
TEST_F(StepRunner, AFolderRemovedDuringARunIsMadeAgain) {
    for (const char* name : {"a.xml", "b.xml", "c.xml"}) PutInvoice("valid-v4.xml", Invoices(), name);
    const std::string aside = Dir() + "/aside";
    std::filesystem::create_directories(aside);
    bool removed = false;
    sink_->hook = [&](const Event& e) {
        // Acts on the first finished file only; the flag keeps the later ones from being moved
        // aside too.
        if (e.cls != mcModule || e.code != 2 || removed) return;
        // The first file is taken out of the way, and its folder goes.
        std::filesystem::rename(Work("input") + "/" + e.subject, aside + "/" + e.subject);
        // This call removes only an empty folder, so the file has to be moved out first.
        std::filesystem::remove(Work("input"));
        removed = true;
    };
    core()->RunReadStep();
    sink_->hook = nullptr;
    // Without this check the test could pass although the folder was never removed.
    ASSERT_TRUE(removed);
    EXPECT_EQ(1u, Names(aside).size());
    // One file set aside and two in the folder that was made again add up to the three invoices.
    EXPECT_EQ(2u, Names(Work("input")).size());
    EXPECT_EQ(std::vector<std::string>{}, Names(Invoices()));
    EXPECT_EQ(3u, sink_->Of(mcModule, 2).size());
    // Making the folder again must go unnoticed: no system error may reach the sink.
    EXPECT_TRUE(sink_->Of(mcSystem).empty());
}

namespace {

// Which step's construction throws, and the current step each construction met.
const char* throwing_step = nullptr;
std::vector<std::pair<std::string, bool>> built;  // class, a step was current

void ThrowingBuild(const char* step) {
    const std::shared_ptr<Kolvan> core = kvtest::StandinEngine::Get().core();
    // Recorded before the throw, so the step that fails is itself the last entry in the list.
    built.emplace_back(step, core->get_current_step() != nullptr);
    // Converted to a string to compare the text; comparing the two pointers would compare
    // addresses.
    if (throwing_step && std::string(step) == throwing_step)
        throw dorvel::common::RuntimeException("step cannot be built", 0);
}

}  // namespace

// The automatic run builds each step inside its handler: a step that cannot
// be built ends the sequence like a failed run, with the record naming it; the
// step before it is no longer current, and none is afterwards.
TEST_F(StepRunner, AStepThatCannotBeBuiltEndsTheAutomaticRun) {
    const struct {
        const char* step;
        const char* label;
        std::vector<std::string> built;  // up to the one that throws
    } rows[] = {
        {"ReadStep", "Einlesen", {"ReadStep"}},
        {"TransformStep", "Anonymisieren", {"ReadStep", "ValidationStep", "TransformStep"}},
        {"SendStep", "Senden/Empfangen", {"ReadStep", "ValidationStep", "TransformStep", "SendStep"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        SetUp();
        PutInvoice("valid-v4.xml", Invoices(), "a.xml");
        throwing_step = row.step;
        built.clear();
        dorvel::kolvan::testing::SetStepBuildHook(ThrowingBuild);
        kvtest::LogCapture log;
        core()->RunAutoStep();
        // The hook is removed before the checks, so that steps built later are not recorded or
        // made to throw.
        dorvel::kolvan::testing::SetStepBuildHook(nullptr);
        // The flag is static and would carry the automatic mode over into the next row and the
        // tests after it.
        AbstractStep::auto_mode_ = false;

        std::vector<std::string> classes;
        for (const auto& [name, current] : built) {
            classes.push_back(name);
            EXPECT_FALSE(current) << name << " was built while the step before it was current";
        }
        EXPECT_EQ(row.built, classes);
        EXPECT_EQ(nullptr, core()->get_current_step());
        EXPECT_TRUE(log.Contains(std::string("Exception in ") + row.label +
                                 ": Runtime exception: step cannot be built"))
            << log.Text();
        // The steps before it ran; none after it did.
        const std::vector<Event> summaries = sink_->Of(mcModule, 1);
        // Each step that ran sends one summary, and the one that could not be built sends none.
        // For TransformStep three constructions were tried, so two summaries are expected.
        EXPECT_EQ(summaries.size(), row.built.size() - 1);
        TearDown();
    }
    throwing_step = nullptr;
}
