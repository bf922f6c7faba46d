// The transform step against the stand-ins, with xmllint and openssl smime as
// independent readers of what lands in "output": the persons pseudonymised, the
// blocks encrypted for exactly the current centre's recipients, the parameters
// as given; and the refusals, among them a chain of stylesheets that fails
// anywhere, which must leave nothing in "output".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "engine/StepWorkObject.h"
#include "engine/TransformStep.h"
#include "foundation/Localize.h"
#include "model/Config.h"
#include "model/CredentialCache.h"
#include "model/Rule.h"
#include "model/XmlDoc.h"
#include "tests/support/StandinEngine.h"

using namespace dorvel::kolvan;
using dorvel::common::Localize;
using kvtest::Event;
using kvtest::ReadFile;
using kvtest::RunCommand;
using kvtest::ShellQuote;
using kvtest::WriteFile;

namespace {

std::string Msg(int id) { return Localize::getString(id); }

// Expected event of the transform step: class and module are fixed, and an empty subject stands
// for an event about the whole run, not about one file.
Event Anonymizer(int level, long code, const std::string& subject, const std::string& text) {
    return {level, mcModule, moPAnonymizer, code, subject, text};
}

const std::string kStarted = "Anonymisieren gestartet";

// Expected closing text of a run: message 28 is the format, message 10 its first argument, then
// the counts of transformed and failed files. Summary(0, 1) is a run with one failure.
std::string Summary(int ok, int err) {
    return FormatMessage127(Msg(28).c_str(), Msg(10).c_str(), ok, err);
}

// xmllint's reading of an XPath expression over a file; "" when it finds nothing.
std::string XPath(const std::string& file, const std::string& expression) {
    std::string out;
    // Expression and file name are both quoted for the shell, so a name holding quotes arrives
    // unchanged. The exit status is ignored and the error output dropped, so a missing file also
    // reads as "".
    RunCommand("xmllint --xpath " + ShellQuote(expression) + " " + ShellQuote(file) + " 2>/dev/null", &out);
    // xmllint ends its result with a newline; one is removed so that callers can compare the bare
    // value.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The S/MIME block opened with a recipient's certificate and key; "" when it
// does not open.
std::string Decrypt(const kvtest::TempDir& dir, const std::string& block, const std::string& recipient) {
    // The newline ends the last base64 line again, since XPath() took the final one off.
    WriteFile(dir.file("block.b64"), block + "\n");
    if (RunCommand("openssl base64 -d -in " + ShellQuote(dir.file("block.b64")) + " -out " +
                   ShellQuote(dir.file("block.der"))) != 0)
        return "";
    const std::string certs = kvtest::FixturePath("trustcenter/certs/");
    std::string out;
    const int status = RunCommand("openssl smime -decrypt -inform DER -in " + ShellQuote(dir.file("block.der")) +
                                      " -recip " + ShellQuote(certs + recipient + ".crt") + " -inkey " +
                                      ShellQuote(certs + recipient + ".key") + " 2>/dev/null",
                                  &out);
    // The exit status decides, not the text: whatever openssl printed before it failed is not
    // returned as plain text.
    return status == 0 ? out : std::string();
}

class Transform : public kvtest::StandinEngineTest {
protected:
    void Put(const std::string& name, const std::string& fixture = "valid-v4.xml") {
        PutInvoice(fixture, Work("valid"), name);
    }
    // The events about files, by file name.
    std::vector<Event> FileEvents() const {
        // Keeps only module events of level mlInfo and above that name a file. That drops the
        // start and closing events, whose subject is empty.
        std::vector<Event> out;
        for (const Event& e : sink_->Events())
            if (e.cls == mcModule && e.level >= mlInfo && !e.subject.empty()) out.push_back(e);
        // Sorting by name makes the comparison independent of the order in which the files were
        // handled. The stable sort keeps several events about one file in the order they were
        // logged.
        std::stable_sort(out.begin(), out.end(),
                         [](const Event& a, const Event& b) { return a.subject < b.subject; });
        return out;
    }
};

}  // namespace

// Runs one invoice of each version through the step, then reads the results with outside tools
// only, so a mistake in the engine's own XML or encryption code cannot hide itself.
TEST_F(Transform, OutputIsPseudonymisedAndOpensForTheCentresRecipientsOnly) {
    Put("a.xml");
    Put("v5.xml", "valid-v5.xml");
    core()->RunTransformStep();
    EXPECT_EQ((std::vector<Event>{Anonymizer(mlInfo, 2, "a.xml", Msg(11)),
                                  Anonymizer(mlInfo, 2, "v5.xml", Msg(11))}),
              FileEvents());
    EXPECT_EQ(Summary(2, 0), sink_->Of(mcModule, 1).at(0).text);
    // A transformed invoice leaves "valid", so the next run does not meet it again.
    EXPECT_EQ(std::vector<std::string>{}, Names(Work("valid")));
    ASSERT_EQ((std::vector<std::string>{"a.xml", "v5.xml"}), Names(Work("output")));

    kvtest::TempDir scratch;
    for (const char* name : {"a.xml", "v5.xml"}) {
        SCOPED_TRACE(name);
        const std::string file = Work("output/") + name;
        EXPECT_EQ(0, RunCommand("xmllint --noout " + ShellQuote(file)));
        const std::string text = ReadFile(file);
        // Position 0 is required: nothing, not even a byte order mark, may precede the
        // declaration.
        EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
        // No real name left; the pseudonym in its place.
        EXPECT_EQ(std::string::npos, text.find("Muster"));
        EXPECT_EQ(std::string::npos, text.find("Bahnhofstrasse"));
        // string() over several nodes takes the first, so this reads the first person's code. The
        // same value is expected for both files, so it must not depend on file name or invoice
        // version. local-name() spares declaring the namespace prefixes to xmllint.
        EXPECT_EQ("a0ed846535a2905008136f26a80768",
                  XPath(file, "string(//*[local-name()='person']/@code)"));
        // The parameters reached the stylesheets.
        EXPECT_EQ(name, XPath(file, "string(//*[local-name()='stamp']/@filename)"));
        EXPECT_EQ("tc1-main, tc1-backup", XPath(file, "string(//*[local-name()='stamp']/@rcpt)"));
        // The rule name shows that each file was matched to the rule of its own version although
        // both went through one run.
        EXPECT_EQ(std::string(name) == "a.xml" ? "kv-invoice-4.0" : "kv-invoice-5.0",
                  XPath(file, "string(//*[local-name()='stamp']/@ruleName)"));
        EXPECT_EQ(core()->get_machine_id(), XPath(file, "string(//*[local-name()='stamp']/@machineID)"));
        EXPECT_EQ(core()->get_lib_version(), XPath(file, "string(//*[local-name()='stamp']/@libVersion)"));

        for (const char* block : {"treatment", "services"}) {
            SCOPED_TRACE(block);
            const std::string b64 = XPath(
                file, std::string("string(//*[local-name()='encrypted'][@name='") + block + "'])");
            ASSERT_FALSE(b64.empty());
            // One block must open with either key alone, so both recipients can read it
            // independently. The plain text has to contain the block's name after a colon, such as
            // ":treatment", as in a prefixed element name.
            for (const char* recipient : {"tc1-main", "tc1-backup"}) {
                const std::string plain = Decrypt(scratch, b64, recipient);
                EXPECT_NE(std::string::npos, plain.find(std::string(":") + block)) << recipient << plain;
            }
            // Decrypt() also gives "" for broken base64, so this proves something only because the
            // same block has just opened for the two recipients above.
            for (const char* stranger : {"tc2-main", "other"})
                EXPECT_EQ("", Decrypt(scratch, b64, stranger)) << stranger;
        }
    }
}

TEST_F(Transform, FileNamesReachTheStylesheetsAsText) {
    // Holds both kinds of quote. An XPath 1.0 string literal has no escape for its own delimiter,
    // so such a name cannot be passed to a stylesheet by simply putting quotes round it.
    const std::string quoted = "it's \"q\".xml";
    // The single byte E9 is é in Latin-1 but not valid UTF-8 here. The output file keeps this byte
    // in its name, while the stamp inside the XML must hold the UTF-8 form, C3 A9.
    const std::string latin1 = "caf\xE9.xml";
    Put(quoted);
    Put(latin1);
    core()->RunTransformStep();
    EXPECT_EQ(quoted, XPath(Work("output/") + quoted, "string(//*[local-name()='stamp'])"));
    EXPECT_EQ("caf\xC3\xA9.xml", XPath(Work("output/") + latin1, "string(//*[local-name()='stamp'])"));
}

// Each row breaks one precondition of the run. The step must then report it, still write its start
// and closing events, and leave the invoice where it was.
TEST_F(Transform, RefusalsBeforeAnyFile) {
    // The second row changes the recipients through this pointer, on the shared object itself, so
    // the original value is kept to be put back after each row.
    const CenterInfoPtr center = config()->get_current_center();
    const std::string rcpt = center->get_rcpt();
    // Same code and text as for a single invoice that fails, but with an empty subject because the
    // whole run is refused.
    const Event cannot = Anonymizer(mlError, 15, "", Msg(12));
    const struct {
        const char* name;
        std::function<void()> change;
        // What must appear between the start and the closing event, in this order. For the
        // certificate rows that is a debug event with the reason, then the error.
        std::vector<Event> events;
    } rows[] = {
        {"login of two characters", [&] { config()->set_sec_client_login("kv"); },
         {Anonymizer(mlError, 8, "", Msg(35))}},
        {"recipients of five characters", [&] { center->set_rcpt("abcde"); },
         {Anonymizer(mlError, 9, "", Msg(44))}},
        {"a certificate missing on the server",
         [&] { engine().tc().Control("{\"paths\": {\"/certs/tc1-backup.crt\": {\"status\": 404}}}"); },
         {Anonymizer(mlDebug, 15, "", "can't download certificate for current trust center"), cannot}},
        {"no credential cache", [&] { config()->set_credential_cache(nullptr); },
         {Anonymizer(mlDebug, 15, "", "can't download certificate for current trust center"), cannot}},
    };
    // The last row sets the cache to null; this copy keeps it alive and is put back after every
    // row.
    const std::shared_ptr<CredentialCache> cache = config()->get_credential_cache();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets its own SetUp() and TearDown(). The extra SetUp() after the loop leaves a
        // live fixture for the TearDown() that the framework runs at the end.
        SetUp();
        Put("a.xml");
        // The change comes after SetUp() so that the setup cannot undo it, and before the run that
        // has to notice it.
        row.change();
        core()->RunTransformStep();
        std::vector<Event> expected{Anonymizer(mlInfo, 0, "", kStarted)};
        expected.insert(expected.end(), row.events.begin(), row.events.end());
        // Both counts are 0: an invoice that was not attempted is not counted as failed.
        expected.push_back(Anonymizer(mlInfo, 1, "", Summary(0, 0)));
        // The complete event list is compared, so an additional event or a different order fails
        // as well.
        EXPECT_EQ(expected, sink_->Events());
        EXPECT_EQ(std::vector<std::string>{"a.xml"}, Names(Work("valid")));
        EXPECT_EQ(std::vector<std::string>{}, Names(Work("output")));
        center->set_rcpt(rcpt);
        config()->set_credential_cache(cache);
        TearDown();
    }
    // Without debug only the refusal shows.
    SetUp();
    config()->set_debug(false);
    // Here the other recipient's certificate is missing. With the row above, this shows that
    // either one alone is enough to refuse the run.
    engine().tc().Control("{\"paths\": {\"/certs/tc1-main.crt\": {\"status\": 404}}}");
    Put("a.xml");
    core()->RunTransformStep();
    EXPECT_EQ((std::vector<Event>{Anonymizer(mlInfo, 0, "", kStarted), cannot,
                                  Anonymizer(mlInfo, 1, "", Summary(0, 0))}),
              sink_->Events());
}

TEST_F(Transform, InvoicesThatCannotBeTransformedGoToTheErrorFolderAsRead) {
    // A rule of the test's own: a schema, a chain of three stylesheets that
    // each mark the document, one of them failing in turn.
    const char* schema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:test:chain"
        elementFormDefault="qualified"><xs:element name="doc"><xs:complexType><xs:sequence>
        <xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
        </xs:complexType></xs:element></xs:schema>)";
    // Builds a stylesheet that copies the child elements of doc and appends a step element holding
    // n. Each link of a chain thus leaves its mark after the earlier ones, which makes order and
    // completeness visible.
    const auto mark = [](const std::string& n) {
        return std::make_shared<XslDoc>(std::string(
            R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:c="urn:test:chain">
                 <xsl:template match="/c:doc"><c:doc><xsl:copy-of select="*"/><c:step>)" + n +
            R"(</c:step></c:doc></xsl:template></xsl:stylesheet>)"));
    };
    // Well-formed and loadable, but terminate="yes" stops the processing as soon as it runs, so
    // the failure comes during the transformation and not while the configuration is checked.
    const auto failing = std::make_shared<XslDoc>(std::string(
        R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
             <xsl:template match="/"><xsl:message terminate="yes">no</xsl:message></xsl:template></xsl:stylesheet>)"));
    auto rule = std::make_shared<Rule>();
    rule->set_version("chain-test");
    rule->set_rule_regex(std::make_shared<RuleRegex>("urn:test:chain"));
    rule->AddValidator(std::make_shared<Validator>("chain.xsd", std::make_shared<XsdDoc>(std::string(schema))));
    // Its mark "k" must not turn up in the output: this stylesheet belongs to the rule but not to
    // the chain.
    rule->set_duplicate_check_transformer(std::make_shared<Transformer>("keys.xsl", mark("k")));
    const auto good = [&](const std::string& n) { return std::make_shared<Transformer>("m" + n + ".xsl", mark(n)); };
    const auto bad = std::make_shared<Transformer>("bad.xsl", failing);
    // Bound to no stylesheet: the transformer throws.
    const auto unbound = std::make_shared<Transformer>("unbound.xsl", XslDocPtr());

    const std::string invoice = "<?xml version=\"1.0\"?>\n<c:doc xmlns:c=\"urn:test:chain\"><c:v>1</c:v></c:doc>\n";
    // The failing stylesheet takes each place in turn. With "last fails", two good results already
    // exist when the chain breaks, and even those must not reach "output".
    const struct {
        const char* name;
        std::vector<TransformerPtr> chain;
        bool transformed;
    } rows[] = {
        {"all three", {good("1"), good("2"), good("3")}, true},
        {"first fails", {bad, good("2"), good("3")}, false},
        {"middle fails", {good("1"), bad, good("3")}, false},
        {"last fails", {good("1"), good("2"), bad}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // Replaces the chain inside the one shared rule object, so the rows differ in nothing
        // else.
        rule->get_transformers() = row.chain;
        config()->AddRule(rule);
        // The rows with bad.xsl must pass here too; otherwise a refused configuration could be
        // mistaken for a failed transformation.
        ASSERT_TRUE(config()->Good());
        // The invoice is written directly, not with Put(), so the folder has to exist first.
        std::filesystem::create_directories(Work("valid"));
        WriteFile(Work("valid") + "/c.xml", invoice);
        core()->RunTransformStep();
        if (row.transformed) {
            EXPECT_EQ(std::vector<Event>{Anonymizer(mlInfo, 2, "c.xml", Msg(11))}, FileEvents());
            const std::string out = Work("output/c.xml");
            // The text of doc is the invoice's own "1" followed by the marks 1, 2 and 3, so
            // "1123"; without the first character "123" remains. A skipped, repeated or reordered
            // stylesheet would change it.
            EXPECT_EQ("123", XPath(out, "string(//*[local-name()='doc'])").substr(1));
        } else {
            EXPECT_EQ(std::vector<Event>{Anonymizer(mlError, 15, "c.xml", Msg(12))}, FileEvents());
            EXPECT_EQ(std::vector<std::string>{}, Names(Work("output")));
            // The error folder must get the invoice byte for byte as it was read, not the result
            // of the stylesheets that had already succeeded.
            EXPECT_EQ(invoice, ReadFile(ErrFolder() + "/c.xml"));
            EXPECT_EQ(Summary(0, 1), sink_->Of(mcModule, 1).at(0).text);
        }
        TearDown();
    }
    // An invoice that no longer passes its schemas.
    SetUp();
    std::filesystem::create_directories(Work("valid"));
    // The schema declares only doc as root element, so other fails validation although it is in
    // the same namespace. The event has its own code and text, distinct from those of a failed
    // stylesheet.
    WriteFile(Work("valid") + "/other.xml", "<c:other xmlns:c=\"urn:test:chain\"/>");
    core()->RunTransformStep();
    EXPECT_EQ(std::vector<Event>{Anonymizer(mlError, 10, "other.xml", Msg(21))}, FileEvents());
    EXPECT_EQ(std::vector<std::string>{"other.xml"}, Names(ErrFolder()));

    // A stylesheet that throws counts as one that failed. (A configuration
    // holding it is incomplete, so the work object is asked directly.)
    rule->get_transformers() = {good("1"), unbound, good("3")};
    WriteFile(Work("valid") + "/c.xml", invoice);
    auto step = std::make_shared<TransformStep>(core());
    StepWorkObject work(core(), step, dorvel::common::Path(Work("valid") + "/c.xml"),
                        dorvel::common::Path(Work("output") + "/c.xml"));
    // Reading comes first, since the rule version and the transformation depend on the document's
    // content.
    ASSERT_TRUE(work.ReadIn());
    EXPECT_EQ("chain-test", work.GetRuleVersion());
    EXPECT_FALSE(work.Transform());
    // good("1") ran before the unbound transformer threw, yet its mark must not show. The work
    // object keeps the document as read until the whole chain has succeeded.
    EXPECT_EQ(invoice, work.get_doc_as_str());
}
