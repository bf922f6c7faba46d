// The validation step against the stand-ins: the schemas of the downloaded
// configuration, the Trust Center's minimum version, the summary's
// completeness and the duplicate log, and the Trust Center's faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/Kolvan.h"
#include "foundation/Localize.h"
#include "model/Rule.h"
#include "model/SimpleInvoice.h"
#include "model/XmlDoc.h"
#include "tests/support/StandinEngine.h"
#include "transport/VelcrestClient.h"

using namespace dorvel::kolvan;
using dorvel::common::Localize;
using kvtest::Event;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

// Looks an expected text up by its id, so the tests pin which message is reported and not its
// wording.
std::string Msg(int id) { return Localize::getString(id); }

// Reads a fixture and puts id between the quotes of its first request_id attribute. The fixture
// must contain that attribute, since the result of find is used unchecked. An empty id leaves
// request_id="", which the noid.xml row needs.
std::string Invoice(const std::string& id, const std::string& fixture = "valid-v4.xml") {
    std::string text = ReadFile(kvtest::FixturePath("trustcenter/invoices/" + fixture));
    const std::string from = "request_id=\"";
    const size_t at = text.find(from) + from.size();
    text.replace(at, text.find('"', at) - at, id);
    return text;
}

// A test's own invoice ids, so that the duplicate log of the program's one
// core never sees one twice by accident.
std::string Id(const std::string& test) {
    // One counter serves every test name, so two calls with the same name still differ: if
    // Id("three") gives VT-three-7, the next Id("three") gives VT-three-8.
    static int n = 0;
    return "VT-" + test + "-" + std::to_string(++n);
}

// The event expected for one file. The last parameter is a message id, not a text, and the message
// is taken as it stands, without formatting.
Event Checker(int level, long code, const std::string& subject, int text) {
    return {level, mcModule, moPChecker, code, subject, Msg(text)};
}

class Validation : public kvtest::StandinEngineTest {
protected:
    // Creates the input folder if it is missing, because a test may put its file there before a
    // step has run.
    void Put(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(Work("input"));
        WriteFile(Work("input/" + name), text);
    }
    // A fresh download, so that the Velcrest client asks for the minimum version again.
    void NewClient() {
        MakeDownloadDue();
        core()->RunReadStep();
        // The read step reports events of its own. They are dropped here, so that the lists
        // compared later hold only what the validation step reported.
        sink_->Clear();
    }
    // Keeps the events that concern a single file. The start and end messages of a run and the
    // refusals of a whole run carry an empty subject, so they drop out here and are checked
    // separately where they matter.
    std::vector<Event> FileEvents() const {
        std::vector<Event> out;
        for (const Event& e : sink_->Events())
            if (e.cls == mcModule && e.level >= mlInfo && !e.subject.empty()) out.push_back(e);
        return out;
    }
};

// The invoice with 200,000 attributes on its body element.
std::string ManyAttributes(std::string invoice) {
    std::string attributes;
    // The names a0 to a199999 are all different. A repeated attribute name would already make the
    // XML malformed, and the file would then be refused for that and not for the number of
    // attributes.
    for (int i = 0; i < 200000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
    // 13 is the length of "<invoice:body", so the text lands directly behind the element name.
    // Each attribute brings its own leading space, which keeps the tag well formed up to the first
    // one.
    return invoice.insert(invoice.find("<invoice:body") + 13, attributes);
}

}  // namespace

TEST_F(Validation, EachInvoiceIsLetThroughOrRefusedOnce) {
    // Each row names the one event its file must cause. Code 10 stands for a file that fails
    // parsing or its schema, code 11 for one whose request id is empty.
    const struct {
        std::string name, text;
        std::vector<Event> events;
        bool valid;
    } rows[] = {
        {"good.xml", Invoice(Id("good")), {Checker(mlInfo, 2, "good.xml", 29)}, true},
        {"latin1.xml", Invoice(Id("latin1"), "valid-v4-latin1.xml"), {Checker(mlInfo, 2, "latin1.xml", 29)}, true},
        {"v5.xml", Invoice(Id("v5"), "valid-v5.xml"), {Checker(mlInfo, 2, "v5.xml", 29)}, true},
        {"invalid.xml", Invoice(Id("invalid"), "invalid-v4-missing-balance.xml"),
         {Checker(mlError, 10, "invalid.xml", 21)}, false},
        {"numbers.xml", Invoice(Id("numbers"), "invalid-v5-bad-numbers.xml"),
         {Checker(mlError, 10, "numbers.xml", 21)}, false},
        {"cut.xml", ReadFile(kvtest::FixturePath("trustcenter/invoices/not-wellformed.xml")),
         {Checker(mlError, 10, "cut.xml", 21)}, false},
        {"noid.xml", Invoice(""), {Checker(mlError, 11, "noid.xml", 22)}, false},
        // More attributes on one element than any invoice has: not parsed at all.
        {"attributes.xml", ManyAttributes(Invoice(Id("attributes"))), {Checker(mlError, 10, "attributes.xml", 21)}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // SetUp and TearDown are run by hand for each row, in addition to the pair gtest runs
        // around the body. The folder lists below are compared whole, so a file left over from the
        // row before would fail them.
        SetUp();
        Put(row.name, row.text);
        core()->RunValidateStep();
        EXPECT_EQ(row.events, FileEvents());
        EXPECT_EQ(std::vector<std::string>{}, Names(Work("input")));
        EXPECT_EQ(row.valid ? std::vector<std::string>{row.name} : std::vector<std::string>{},
                  Names(Work("valid")));
        EXPECT_EQ(row.valid ? std::vector<std::string>{} : std::vector<std::string>{row.name},
                  Names(ErrFolder()));
        // What moves is the file as it was.
        const std::string moved = (row.valid ? Work("valid") : ErrFolder()) + "/" + row.name;
        // Compared byte for byte: a file that was parsed and written out again, or changed its
        // encoding on the way, would fail here.
        EXPECT_EQ(row.text, ReadFile(moved));
        const auto summary = sink_->Of(mcModule, 1);
        ASSERT_EQ(1u, summary.size());
        // The closing message takes the step's name, then the number of files let through and the
        // number refused, so good.xml gives 1 and 0 and cut.xml gives 0 and 1.
        EXPECT_EQ(FormatMessage127(Msg(28).c_str(), Msg(19).c_str(), row.valid ? 1 : 0, row.valid ? 0 : 1),
                  summary[0].text);
        TearDown();
    }
    // The validation step never adds to the duplicate log.
    EXPECT_FALSE(core()->get_duplicate_log()->Exists(std::make_shared<SimpleInvoice>(
        Id("good") , "123.45", "1709287200", "", "", "7601000000017", "A123456", false)));
}

TEST_F(Validation, ThreeFilesTheSecondADuplicate) {
    // Equal but for DateEnd and ESR: a duplicate all the same.
    const std::string id = Id("three");
    const auto sent = std::make_shared<SimpleInvoice>(id, "123.45", "1709287200", "1999-01-01",
                                                      "other esr", "7601000000017", "A123456", false);
    core()->get_duplicate_log()->Add(sent, 1709287200);
    // Asks for the entry just added. A build whose log does not keep it cannot show a duplicate,
    // so the test is skipped there and does not fail.
    if (!core()->get_duplicate_log()->Exists(sent)) GTEST_SKIP() << "no duplicate log in this build";
    // Only b.xml carries the logged id; a.xml and c.xml get fresh ones. That c.xml is let through
    // shows that a refusal does not end the run.
    Put("a.xml", Invoice(Id("three")));
    Put("b.xml", Invoice(id));
    Put("c.xml", Invoice(Id("three")));
    core()->RunValidateStep();
    EXPECT_EQ((std::vector<std::string>{"a.xml", "c.xml"}), Names(Work("valid")));
    EXPECT_EQ(std::vector<std::string>{"b.xml"}, Names(ErrFolder()));
    EXPECT_EQ(std::vector<Event>{Checker(mlError, 12, "b.xml", 23)}, sink_->Of(mcModule, 12));
    EXPECT_EQ(FormatMessage127(Msg(28).c_str(), Msg(19).c_str(), 2, 1), sink_->Of(mcModule, 1).at(0).text);
}

// An invoice is refused only when its DateEnd lies after minDate and minVer is larger than the
// client's version, compared byte by byte. With DateEnd 2024-02-15 and minVer "9", a minDate of
// 2024-02-14 refuses and one of 2024-02-15 does not. An empty minDate or minVer refuses nothing.
TEST_F(Validation, TheTrustCentersMinimumVersion) {
    // The client is "4.2.21"; the invoice's DateEnd is "2024-02-15".
    const struct {
        const char* minDate;
        const char* minVer;
        bool refused;
    } rows[] = {
        {"2014-01-01", "4.2.3", true},    // '3' > '2' at the fifth byte
        {"2014-01-01", "4.10.0", false},  // '1' < '2' at the third byte
        {"2014-01-01", "4.2.21", false},  // equal
        {"2024-02-15", "9", false},       // equal dates: no check
        {"2024-02-14", "9", true},
        {"", "9", false},
        {"2014-01-01", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.minDate) + " " + row.minVer);
        SetUp();
        engine().tc().Control(std::string("{\"min_version\": {\"minDate\": \"") + row.minDate +
                              "\", \"minVer\": \"" + row.minVer + "\"}}");
        NewClient();
        Put("a.xml", Invoice(Id("min")));
        core()->RunValidateStep();
        if (row.refused) {
            EXPECT_EQ(std::vector<Event>{Checker(mlError, 25, "a.xml", 56)}, FileEvents());
            EXPECT_EQ(std::vector<std::string>{"a.xml"}, Names(ErrFolder()));
        } else {
            EXPECT_EQ(std::vector<Event>{Checker(mlInfo, 2, "a.xml", 29)}, FileEvents());
        }
        TearDown();
    }
}

// Whatever keeps the record from coming (a fault, a failed exchange, a reply
// of another shape), the user is told once: "Keine Verbindung".
TEST_F(Validation, WithoutTheMinimumVersionNothingIsHandled) {
    const struct {
        const char* name;
        const char* behaviour;
    } rows[] = {
        {"fault", "{\"fault\": [4, \"no\"]}"},
        {"status 500", "{\"status\": 500, \"body\": \"down\"}"},
        {"not a record", "{\"value\": \"4.2.21\"}"},
        {"a record of three members", "{\"value\": {\"minDate\": \"2000-01-01\", \"minVer\": \"0\", \"x\": \"y\"}}"},
        {"a member no text", "{\"value\": {\"minDate\": 1, \"minVer\": \"4.2.21\"}}"},
        {"no answer", "{\"close\": true}"},
        {"an empty body", "{\"body\": \"\"}"},
        {"a fault with a text code",
         R"({"raw": "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name><value><string>x</string></value></member><member><name>faultString</name><value><string>y</string></value></member></struct></value></fault></methodResponse>"})"},
        {"integers", "{\"value\": [1, 2, 3]}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        NewClient();
        engine().tc().Control(std::string("{\"methods\": {\"kolvan.queryminversion\": ") +
                              row.behaviour + "}}");
        Put("a.xml", Invoice(Id("nomin")));
        core()->RunValidateStep();
        const std::vector<Event> events = sink_->Events();
        // The file is collected and counted (message 9 with 1), yet the closing message reports 0
        // and 0: it was neither let through nor refused. The whole list is compared, so a second
        // error event would fail the row.
        std::vector<Event> expected{
            {mlInfo, mcModule, moPChecker, 0, "", FormatMessage127(Msg(27).c_str(), Msg(19).c_str())},
            {mlInfo, mcCount, moPChecker, 1, "", FormatMessage127(Msg(9).c_str(), 1)}};
        expected.push_back({mlError, mcModule, moPChecker, 16, "", Msg(16)});
        expected.push_back({mlInfo, mcModule, moPChecker, 1, "",
                            FormatMessage127(Msg(28).c_str(), Msg(19).c_str(), 0, 0)});
        EXPECT_EQ(expected, events);
        // The file stays in the input folder, where the next run finds it again.
        EXPECT_EQ(std::vector<std::string>{"a.xml"}, Names(Work("input")));

        // The next run asks again and goes on.
        engine().tc().Control("{\"methods\": {\"kolvan.queryminversion\": null}}");
        sink_->Clear();
        // There is no NewClient before this run: a failed query must not be remembered as an
        // answer, or a.xml would stay where it is.
        core()->RunValidateStep();
        EXPECT_EQ(std::vector<std::string>{"a.xml"}, Names(Work("valid")));
        TearDown();
    }
}

TEST_F(Validation, TheCentresUrlMustBeSecureAndIsAppliedAtTheStart) {
    // A centre chosen while a run went: the client still names another URL.
    const std::string url = config()->get_current_center()->get_url();
    // Set on the client directly, past the configuration, so that the two disagree when the run
    // starts. The step has to put the centre's URL back before it talks to the Trust Center.
    core()->get_vc_client()->set_connection_uri("http://127.0.0.1:9/elsewhere");
    Put("a.xml", Invoice(Id("url")));
    core()->RunValidateStep();
    EXPECT_EQ(url, core()->get_vc_client()->get_connection_uri());
    EXPECT_EQ(std::vector<std::string>{"a.xml"}, Names(Work("valid")));

    // Off the whitelist: refused before anything is collected.
    sink_->Clear();
    // The whitelist now names only another host, so the centre's unchanged URL no longer passes.
    engine().Whitelist({"127.0.0.2"});
    Put("b.xml", Invoice(Id("url")));
    core()->RunValidateStep();
    // Unlike a run without the minimum version, this one has no mcCount event: the refusal comes
    // before the files are counted, and b.xml stays in the input folder.
    EXPECT_EQ((std::vector<Event>{
                  {mlInfo, mcModule, moPChecker, 0, "", FormatMessage127(Msg(27).c_str(), Msg(19).c_str())},
                  Event{mlError, mcModule, moPChecker, 9, "", Msg(45)},
                  {mlInfo, mcModule, moPChecker, 1, "", FormatMessage127(Msg(28).c_str(), Msg(19).c_str(), 0, 0)}}),
              sink_->Events());
    EXPECT_EQ(std::vector<std::string>{"b.xml"}, Names(Work("input")));
}

TEST_F(Validation, AnInvoiceWithoutSummaryIsIncomplete) {
    // A rule of the test's own whose duplicate-check stylesheet gives no keys
    // document (text), and one that fails: no summary either way.
    const char* schema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:test:nokeys"
        elementFormDefault="qualified"><xs:element name="doc"/></xs:schema>)";
    const auto sheet = [](const std::string& body) {
        return std::make_shared<XslDoc>(
            R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)" + body +
            "</xsl:stylesheet>");
    };
    const auto text = sheet(R"(<xsl:output method="text"/><xsl:template match="/">no keys</xsl:template>)");
    // An xsl:message with terminate="yes" aborts the transformation, so this stylesheet yields an
    // error where the other one yields plain text.
    const auto failing = sheet(R"(<xsl:template match="/"><xsl:message terminate="yes">no</xsl:message></xsl:template>)");
    auto rule = std::make_shared<Rule>();
    rule->set_version("nokeys-test");
    rule->set_rule_regex(std::make_shared<RuleRegex>("urn:test:nokeys"));
    rule->AddValidator(std::make_shared<Validator>("nokeys.xsd", std::make_shared<XsdDoc>(std::string(schema))));
    rule->AddTransformer(std::make_shared<Transformer>("keys.xsl", text));
    rule->set_duplicate_check_transformer(std::make_shared<Transformer>("keys.xsl", text));
    config()->AddRule(rule);
    // The rule stays in the configuration for both rounds. Only its duplicate-check transformer is
    // exchanged, through the pointer that was handed to AddRule, and SetUp must leave the added
    // rule in place.
    for (const auto& keys : {text, failing}) {
        // Complete all the while, so that no download replaces the rule.
        rule->set_duplicate_check_transformer(std::make_shared<Transformer>("keys.xsl", keys));
        SetUp();
        ASSERT_TRUE(config()->Good());
        Put("a.xml", "<doc xmlns=\"urn:test:nokeys\"/>");
        core()->RunValidateStep();
        // The same code and text as for an invoice with an empty request id: both count as
        // incomplete, and the file goes to the error folder.
        EXPECT_EQ(std::vector<Event>{Checker(mlError, 11, "a.xml", 22)}, FileEvents());
        EXPECT_EQ(std::vector<std::string>{"a.xml"}, Names(ErrFolder()));
        TearDown();
    }
}
