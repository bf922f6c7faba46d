// Runs over one work folder kept apart from another program's: a run takes
// the lock of its work folder (and of the duplicate log's folder) for its whole
// length; a run that finds one held does nothing but say so; and a run sees
// what another program added to the duplicate log before its first check.
// The other program is played by the test: a lock taken on a descriptor of its
// own, a duplicate log object of its own over the same file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/Kolvan.h"
#include "engine/RunLock.h"
#include "foundation/Handles.h"
#include "model/SimpleInvoice.h"
#include "tests/support/SendSupport.h"

using namespace dorvel::kolvan;
using kvtest::Event;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

using namespace kvtest::send;

// A folder's lock as another program takes it: an open file description of
// its own.
class OtherProgram {
public:
    explicit OtherProgram(const std::string& folder)
        : fd_(::open((folder + "/" + RunLock::kFileName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_TRUE(fd_) << folder;
        EXPECT_EQ(0, ::flock(fd_.get(), LOCK_EX | LOCK_NB)) << folder;
    }

private:
    dorvel::common::UniqueFd fd_;
};

// Whether another program holds the folder's lock (asked by taking it for a
// moment).
bool Locked(const std::string& folder) {
    const dorvel::common::UniqueFd fd(::open((folder + "/" + RunLock::kFileName).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd.get(), LOCK_UN);
    return false;
}

// As the keys stylesheet summarises the fixture invoice of that id.
std::shared_ptr<SimpleInvoice> SummaryOf(const std::string& id) {
    return std::make_shared<SimpleInvoice>(id, "123.45", "1709287200", "2024-02-15", "", "7601000000017",
                                           "A123456", false);
}

class RunLockTest : public kvtest::SendTest {
protected:
    // The folder of the duplicate log (the work folder of the core's start;
    // each test's work folder is another).
    std::string LogFolder() const {
        return std::filesystem::path(core()->get_duplicate_log()->get_file().ToString()).parent_path().string();
    }
};

const Steps kRead{moPReader, 18};
const Steps kWrite{moPWriter, 26};

Event InUse(int origin) { return {mlError, mcModule, origin, 7, "", Msg(67)}; }

}  // namespace

// Every road into a run: a single step, the core's automatic run, the C
// interface's worker; the lock of the work folder or of the duplicate log's
// folder held by another program. Nothing moves, nothing reaches the Trust
// Center, and the user is told once per run.
TEST_F(RunLockTest, ARunOverAFolderInUseDoesNothing) {
    const struct {
        const char* name;
        std::function<void()> run;
        Steps first;
    } roads[] = {
        {"read step", [this] { core()->RunReadStep(); }, kRead},
        {"send step", [this] { core()->RunSendStep(); }, kSend},
        {"write step", [this] { core()->RunWriteStep(); }, kWrite},
        {"automatic run", [this] { core()->RunAutoStep(); }, kRead},
        {"the worker's automatic run", [this] { Auto(); }, kRead},
    };
    for (const bool log_folder : {false, true}) {
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(road.name) + (log_folder ? ", the duplicate log's folder" : ", the work folder"));
            WriteFile(Invoices() + "/in.xml", Invoice(Id("lock")));
            PutOutput("out.xml", Id("lock"));
            std::filesystem::create_directories(Work("responses"));
            WriteFile(Work("responses/answer.xml"), "<answer/>");
            const std::string log = ReadFile(core()->get_duplicate_log()->get_file().ToString());
            {
                const OtherProgram other(log_folder ? LogFolder() : Work());
                road.run();
                AbstractStep::auto_mode_ = false;
            }
            EXPECT_EQ(Visible(), (std::vector<Event>{InUse(road.first.origin), road.first.Summary(0, 0)}));
            EXPECT_TRUE(Requests().empty());
            EXPECT_EQ(Names(Invoices()), Files{"in.xml"});
            EXPECT_EQ(Names(Work("output")), Files{"out.xml"});
            EXPECT_EQ(Names(Work("responses")), Files{"answer.xml"});
            EXPECT_EQ(Names(Answers()), Files{});
            EXPECT_EQ(ReadFile(core()->get_duplicate_log()->get_file().ToString()), log);
            EXPECT_EQ(nullptr, core()->get_current_step());
            TearDown();
            SetUp();
        }
    }

    // Once the other program is done, the run goes.
    PutOutput("out.xml", Id("lock"));
    core()->RunSendStep();
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Visible().back(), kSend.Summary(1, 0));
}

// The lock is held from the run's first step to its last, the answer
// download and the write step included, and given back at its end.
TEST_F(RunLockTest, ARunHoldsItsFoldersFromItsStartToItsEnd) {
    WriteFile(Invoices() + "/in.xml", Invoice(Id("held")));
    engine().tc().Control(R"({"answers": {"Z100": [{"id": ")" + Id("held-answer") + R"(", "document": "<answer xmlns='urn:kolvan:invoice:4.0'/>"}]}})");
    config()->set_zsr_down_filter("Z100");
    std::vector<std::string> unlocked;
    sink_->hook = [&](const Event& e) {
        if (e.cls != mcModule || e.level != mlInfo) return;
        for (const std::string& folder : {Work(), LogFolder()})
            if (!Locked(folder)) unlocked.push_back(e.text + " " + folder);
    };
    Auto();
    core()->RunWriteStep();
    sink_->hook = nullptr;
    EXPECT_EQ(unlocked, std::vector<std::string>{});
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Names(Answers()).size(), 1u);
    EXPECT_GE(sink_->Of(mcModule, 1).size(), 5u);
    EXPECT_FALSE(Locked(Work()));
    EXPECT_FALSE(Locked(LogFolder()));
}

// Another program delivered invoices over the same work folder after this one
// loaded its duplicate log: before the run's first check their entries are
// known. Its copy of an invoice is refused by the validation, its delivered
// document left in output is settled as delivered, and another document of the
// same invoice is refused; nothing goes again.
TEST_F(RunLockTest, ARunSeesWhatAnotherProgramLogged) {
    const std::string checked = Id("other"), left = Id("other");
    PutOutput("left.xml", left);
    {
        DuplicateLog other(core()->get_duplicate_log()->get_file());
        other.Load();
        ASSERT_TRUE(other.Add(SummaryOf(checked)));
        ASSERT_TRUE(other.AddDelivered(SummaryOf(left), DuplicateLog::DigestOf(ReadFile(Work("output/left.xml")))));
    }
    WriteFile(Work("output/twin.xml"), Invoice(left) + "\n");
    WriteFile(Invoices() + "/copy.xml", Invoice(checked));
    Auto();
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(Has({mlError, mcModule, moPChecker, 12, "copy.xml", Msg(23)}));
    EXPECT_TRUE(Has({mlWarning, mcModule, moPSender, 12, "left.xml", Msg(65)}));
    EXPECT_TRUE(Has({mlError, mcModule, moPSender, 12, "twin.xml", Msg(23)}));
    EXPECT_EQ(Names(ErrFolder()), (Files{"copy.xml", "twin.xml"}));
    EXPECT_EQ(Names(Archive()), Files{"left.xml"});
    EXPECT_EQ(Names(Work("output")), Files{});
}
