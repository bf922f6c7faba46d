// A whole automatic run against the stand-ins, as the application's automatic
// run drives it (read, validation, transformation, send with answers and
// version check), then the write step; and a second run that sends nothing.
// The Trust Center stand-in opens what it received with openssl smime.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "tests/support/SendSupport.h"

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
    void Auto() {
        AbstractStep::auto_mode_ = true;
        core()->RunReadStep();
        core()->RunValidateStep();
        core()->RunTransformStep();
        core()->RunSendStep();
        AbstractStep::auto_mode_ = false;
    }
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
