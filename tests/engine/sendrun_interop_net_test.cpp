// A whole automatic run against the stand-ins, as the application's automatic
// run drives it (read, validation, transformation, send with answers and
// version check), then the write step; and a second run that sends nothing.
// The Trust Center stand-in opens what it received with openssl smime.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "engine/StepSemaphore.h"
#include "model/Config.h"
#include "tests/support/SendSupport.h"
#include "transport/VelcrestClient.h"

using namespace dorvel::kolvan;
using kvtest::Event;
using kvtest::Json;
using kvtest::ReadFile;

namespace {

using namespace kvtest::send;

// An answer that the write step's rules recognise.
const std::string kAnswer = "<answer xmlns='urn:kolvan:invoice:4.0'/>";

class SendRun : public kvtest::SendTest {
protected:
    std::map<std::string, std::string> Folder(const std::string& folder) const {
        std::map<std::string, std::string> files;
        for (const std::string& name : Names(folder)) files[name] = ReadFile(folder + "/" + name);
        return files;
    }
};

}  // namespace

TEST_F(SendRun, WholeAutomaticRunThenNothingAgain) {
    const std::string ok4 = Id("e2e"), ok5 = Id("e2e"), refused = Id("e2e-refused");
    kvtest::WriteFile(Invoices() + "/a.xml", Invoice(ok4));
    kvtest::WriteFile(Invoices() + "/b.xml", Invoice(ok5, "valid-v5.xml"));
    kvtest::WriteFile(Invoices() + "/c.xml", Invoice(refused, "valid-v4-storno.xml"));
    kvtest::WriteFile(Invoices() + "/d.xml", Invoice(Id("e2e-invalid"), "invalid-v4-missing-balance.xml"));
    const std::string answer = Id("e2e-answer");
    engine().tc().Control(R"({"write_replies": [[")" + refused + R"(", [[3, 2, 4, 7, "", "abgelehnt"]]]],
                              "answers": {"Z100": [{"id": ")" + answer + R"(.1", "document": ")" + kAnswer + R"("}]}})");
    config()->set_zsr_down_filter("Z100");

    // What "output" holds when the send step starts.
    std::map<std::string, std::string> output;
    sink_->hook = [&](const Event& e) {
        if (e == kSend.Started()) output = Folder(Work("output"));
    };
    Auto();
    sink_->hook = nullptr;

    // Every transformed invoice went through the proxy as it stood in "output",
    // its blocks opened by exactly the current centre's recipients.
    ASSERT_EQ(output.size(), 3u);
    std::multiset<std::string> sent, held;
    for (const auto& [name, text] : output) held.insert(kvtest::Base64Encode(text));
    const std::vector<Json> writes = Writes();
    ASSERT_EQ(writes.size(), 3u);
    for (const Json& w : writes) {
        sent.insert(w["rpc"]["params"][1]["base64"].str());
        ASSERT_FALSE(w["decrypted"].items().empty());
        for (const Json& block : w["decrypted"].items()) {
            const std::string recipient = block["recipient"].isNull() ? "" : block["recipient"].str();
            EXPECT_TRUE(recipient == "tc1-main" || recipient == "tc1-backup") << recipient;
        }
    }
    EXPECT_EQ(sent, held);
    kvtest::ExpectAllThroughProxy(engine().hin().hin, engine().tc());

    // The Trust Center's message about a file comes before the step's own.
    std::vector<Event> files;
    bool sending = false;
    for (const Event& e : Visible()) {
        if (e.origin == moPDownloader) break;
        if (sending) files.push_back(e);
        if (e == kSend.Count(3)) sending = true;
    }
    ASSERT_EQ(files.size(), 6u);
    for (size_t i = 0; i < files.size(); i += 2) {
        EXPECT_TRUE(files[i].text == "Rechnung angenommen" || files[i].text == "abgelehnt") << files[i];
        EXPECT_EQ(files[i + 1], files[i].text == "abgelehnt" ? NotSent("c.xml") : Sent(files[i + 1].subject));
    }

    // Accepted ones in the archive of the day and the duplicate log, the
    // refused and the invalid one in the error folder.
    EXPECT_EQ(Names(Archive()), (Files{"a.xml", "b.xml"}));
    EXPECT_EQ(Names(ErrFolder()), (Files{"c.xml", "d.xml"}));
    EXPECT_TRUE(Recorded(ok4));
    EXPECT_TRUE(Recorded(ok5));
    EXPECT_FALSE(Recorded(refused));
    EXPECT_EQ(Names(Work("output")), Files{});

    // The waiting answer was fetched, stored and confirmed; the version was
    // asked for; every session is closed.
    EXPECT_EQ(Names(Work("responses")), Files{answer + ".xml"});
    const Json state = engine().tc().State();
    ASSERT_EQ(state["confirmed"].size(), 1u);
    EXPECT_EQ(state["confirmed"][0].str(), answer + ".1");
    EXPECT_EQ(Requests("kolvan.querynewversion2").size(), 1u);
    for (const Json& s : state["sessions"].items()) EXPECT_EQ(s.str(), "closed");

    // The write step delivers the answer.
    sink_->Clear();
    core()->RunWriteStep();
    EXPECT_EQ(Names(Answers()), Files{answer + ".xml"});
    EXPECT_EQ(ReadFile(Answers() + "/" + answer + ".xml"), kAnswer);
    EXPECT_EQ(Names(Work("responses")), Files{});

    // A second run sends nothing again.
    sink_->Clear();
    Auto();
    core()->RunWriteStep();
    EXPECT_EQ(Writes().size(), 3u);
    EXPECT_EQ(sink_->Of(mcCount), (std::vector<Event>{kvtest::send::Steps{moPReader, 18}.Count(0),
                                                      kvtest::send::Steps{moPChecker, 19}.Count(0),
                                                      kvtest::send::Steps{moPAnonymizer, 10}.Count(0),
                                                      kSend.Count(0), kvtest::send::Steps{moPWriter, 26}.Count(0)}));
    EXPECT_EQ(Names(Answers()), Files{answer + ".xml"});
}

// Two invoice files with one duplicate-log key in one automatic run: both pass
// the validation step (the log holds neither yet), the first is sent, the
// second refused as a duplicate; nothing says it was sent.
TEST_F(SendRun, TwoInvoicesOfOneKeyInOneRunAreSentOnce) {
    const std::string id = Id("twice");
    kvtest::WriteFile(Invoices() + "/a.xml", Invoice(id));
    kvtest::WriteFile(Invoices() + "/b.xml", Invoice(id));
    Auto();
    EXPECT_EQ(Writes().size(), 1u);
    const Files archived = Names(Archive()), refused = Names(ErrFolder());
    ASSERT_EQ(archived.size(), 1u);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(archived[0], refused[0]);
    EXPECT_TRUE(Has({mlError, mcModule, moPSender, 12, refused[0], Msg(23)}));
    EXPECT_FALSE(Has(Sent(refused[0])));
    EXPECT_EQ(sink_->Of(mcModule, 1).back(), kSend.Summary(1, 1));
    EXPECT_EQ(Names(Work("output")), Files{});
}

// One run, one centre: a centre chosen on the main thread while a run goes is
// kept and applies from the next run; every document of the run is stamped,
// encrypted and sent for the centre the run began with.
TEST_F(SendRun, ACentreChosenDuringARunAppliesToTheNextRun) {
    CenterInfoPtr two;
    for (const CenterInfoPtr& center : config()->get_center_list())
        if (center->get_id() == 2) two = center;
    ASSERT_TRUE(two);
    const std::string url = config()->get_current_center()->get_url();
    const std::string url2 = two->get_url();
    // Centre 2 at an address of its own at the stand-in.
    two->set_url(url + "?centre=2");
    const std::pair<const char*, std::function<void()>> rows[] = {
        {"the four steps of the C interface's run", [&] { Auto(); }},
        {"RunAutoStep", [&] { core()->RunAutoStep(); }},
    };
    for (const auto& [name, run] : rows) {
        SCOPED_TRACE(name);
        for (const char* file : {"a.xml", "b.xml", "c.xml"}) kvtest::WriteFile(Invoices() + "/" + file, Invoice(Id("centre")));
        // The user chooses centre 2 (on the main thread) once the first
        // document is transformed.
        bool chosen = false;
        sink_->hook = [&](const Event& e) {
            if (chosen || e.origin != moPAnonymizer || e.code != 2) return;
            chosen = true;
            std::thread([&] { core()->set_current_trust_center(2); }).join();
        };
        {
            // A run holds the step semaphore.
            const std::shared_ptr<StepSemaphore> semaphore = core()->get_step_semaphore();
            ASSERT_TRUE(semaphore->IsGreen());
            const SemaphoreGuard held(semaphore);
            run();
        }
        sink_->hook = nullptr;
        ASSERT_TRUE(chosen);
        EXPECT_EQ(config()->get_current_center()->get_id(), 2);

        const std::vector<Json> writes = Writes();
        ASSERT_EQ(writes.size(), 3u);
        for (const Json& w : writes) {
            EXPECT_NE(w["document"].str().find("rcpt=\"tc1-main, tc1-backup\""), std::string::npos);
            ASSERT_FALSE(w["decrypted"].items().empty());
            for (const Json& block : w["decrypted"].items()) {
                const std::string recipient = block["recipient"].isNull() ? "" : block["recipient"].str();
                EXPECT_TRUE(recipient == "tc1-main" || recipient == "tc1-backup") << recipient;
            }
        }
        for (const Json& r : Requests()) {
            if (r["endpoint"].str() == "center") {
                EXPECT_EQ(r["target"].str(), "/rpc/center") << r["rpc"]["method"].str();
            }
        }
        EXPECT_EQ(Names(Archive()).size(), 3u);

        // The next run is centre 2's.
        PutOutput("next.xml", Id("centre"));
        sink_->Clear();
        core()->RunSendStep();
        EXPECT_EQ(Requests("kolvan.session.new").back()["target"].str(), "/rpc/center?centre=2");
        EXPECT_EQ(core()->get_vc_client()->get_connection_uri(), url + "?centre=2");
        TearDown();
        SetUp();
    }
    two->set_url(url2);
}
