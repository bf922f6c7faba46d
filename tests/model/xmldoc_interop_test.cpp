// Verdicts and results checked against xmllint and xsltproc.
#include <gtest/gtest.h>

#include "model/Config.h"
#include "model/XmlDoc.h"
#include "tests/support/FixtureLoaders.h"

using namespace dorvel::kolvan;
using kvtest::ShellQuote;
using kvtest::TrustCenter;

namespace {

// Schemas and stylesheets are compiled from memory, their includes and imports
// resolved from the fixture documents as a configuration load would.
class XmlInteropTest : public kvtest::ModelTest {
protected:
    // Init takes the configuration first, then the loader over the fixture documents is
    // registered. Both must be in place before a test compiles a schema or stylesheet, because
    // that is when includes and imports are looked up.
    void SetUp() override {
        ModelTest::SetUp();
        config_ = std::make_shared<Config>();
        RefDocumentLoader::Init(config_);
        RefDocumentLoader::RegisterRefDocLoader(
            std::make_shared<FileMapDocumentLoader>(kvtest::TrustCenterDocuments()));
    }
    std::shared_ptr<Config> config_;
};

// Carries the number of errors next to the yes or no, so two validators that reject a document for
// a different number of reasons do not count as agreeing.
struct Verdict {
    bool valid;
    size_t errors;
};

Verdict Xmllint(const std::string& schema, const std::string& document) {
    std::string out;
    // Standard error is merged into the output because xmllint writes its messages there; without
    // that the count below would stay at zero.
    const int status = kvtest::RunCommand("xmllint --noout --schema " + ShellQuote(schema) + " " +
                                              ShellQuote(document) + " 2>&1",
                                          &out);
    size_t errors = 0;
    // Counts one match per reported error. The closing line, which says that the file fails to
    // validate, does not contain this phrase. A run that fails for another reason gives an invalid
    // verdict with zero errors.
    for (size_t at = out.find("validity error"); at != std::string::npos;
         at = out.find("validity error", at + 1))
        ++errors;
    return {status == 0, errors};
}

Verdict Ours(const std::string& schemaFile, const std::string& documentFile) {
    // Compiled from the text alone, without a path, so an include inside the schema can be found
    // only through the registered loader.
    XsdDoc schema(kvtest::ReadFile(schemaFile));
    EXPECT_NE(nullptr, schema.get_doc()) << schemaFile;
    std::vector<std::string> errors;
    const bool valid = schema.Validate(std::make_shared<XmlDoc>(kvtest::ReadFile(documentFile)),
                                       kvtest::CollectErrors, kvtest::ErrorContext(errors));
    return {valid, errors.size()};
}

// Both texts read and written again by the same serialiser, so that only the
// documents are compared.
std::string Normalised(const std::string& text) {
    // Writing both sides as UTF-8 removes differences of encoding and declaration. Text that does
    // not parse comes back whole behind a marker, so a failed comparison still shows it.
    XmlDoc doc(text);
    return doc.get_doc() ? doc.ToString("UTF-8") : "<not XML>" + text;
}

}  // namespace

TEST_F(XmlInteropTest, FixturesValidateAsXmllintSays) {
    struct Case {
        const char* schema;
        const char* document;
        bool valid;
        size_t errors;
    };
    const Case cases[] = {
        {"kolvan.xsd", "kolvan.xml", true, 0},
        {"schemas/invoice_v4.xsd", "invoices/valid-v4.xml", true, 0},
        {"schemas/invoice_v4.xsd", "invoices/valid-v4-latin1.xml", true, 0},
        {"schemas/invoice_v4.xsd", "invoices/valid-v4-storno.xml", true, 0},
        {"schemas/invoice_v4.xsd", "invoices/unknown-version.xml", false, 1},
        {"schemas/invoice_v4.xsd", "invoices/invalid-v4-missing-balance.xml", false, 1},
        {"schemas/invoice_v5.xsd", "invoices/valid-v5.xml", true, 0},
        {"schemas/invoice_v5.xsd", "invoices/invalid-v5-bad-numbers.xml", false, 2},
        {"schemas/invoice_v5.xsd", "invoices/valid-v4.xml", false, 1},
    };
    for (const auto& c : cases) {
        const Verdict peer = Xmllint(TrustCenter(c.schema), TrustCenter(c.document));
        const Verdict ours = Ours(TrustCenter(c.schema), TrustCenter(c.document));
        // The table is held against xmllint first and our verdict against xmllint after that. A
        // changed fixture thus shows in the first pair, a deviation of our own in the second.
        EXPECT_EQ(c.valid, peer.valid) << c.document;
        EXPECT_EQ(c.errors, peer.errors) << c.document;
        EXPECT_EQ(peer.valid, ours.valid) << c.document;
        EXPECT_EQ(peer.errors, ours.errors) << c.document;
    }
}

TEST_F(XmlInteropTest, TransformationsMatchXsltproc) {
    struct Case {
        const char* stylesheet;
        const char* invoice;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // The values with quotes, "&" and "<", and the one that looks like a call of concat, must
    // arrive as plain text on both sides. The literal with "ezi" is split because "e" is a
    // hexadecimal digit and would otherwise be read as part of the escape before it.
    const Case cases[] = {
        {"tc-stamp.xsl", "valid-v4.xml", {}},
        {"tc-stamp.xsl", "valid-v4.xml",
         {{"filename", "it's an invoice.xml"}, {"libVersion", "1.0.0"}, {"machineID", "m-1"},
          {"rcpt", "tc1-main, tc1-backup"}, {"ruleName", "kv-invoice-4.0"}}},
        {"tc-stamp.xsl", "valid-v4-latin1.xml",
         {{"filename", "say \"Gr\xC3\xBC" "ezi\" & <bye>.xml"}, {"ruleName", "concat('a', 'b')"}}},
        {"tc-request-v4.xsl", "valid-v4.xml", {}},
        {"tc-request-v5.xsl", "valid-v5.xml", {}},
        {"tc-keys-v4.xsl", "valid-v4-storno.xml", {}},
        {"tc-keys-v5.xsl", "valid-v5.xml", {}},
    };
    for (const auto& c : cases) {
        const std::string stylesheetFile = TrustCenter(std::string("transformers/") + c.stylesheet);
        const std::string invoiceFile = TrustCenter(std::string("invoices/") + c.invoice);
        std::string command = "xsltproc";
        ParamMap params;
        // Both processors get their parameters from this one list. With --stringparam xsltproc
        // takes the value as a string and does not evaluate it as XPath.
        for (const auto& [name, value] : c.params) {
            command += " --stringparam " + ShellQuote(name) + " " + ShellQuote(value);
            params[name] = value;
        }
        std::string expected;
        // A fatal check: without a result from xsltproc there is nothing to compare with.
        ASSERT_EQ(0, kvtest::RunCommand(command + " " + ShellQuote(stylesheetFile) + " " +
                                            ShellQuote(invoiceFile),
                                        &expected))
            << c.stylesheet;

        XslDoc stylesheet(kvtest::ReadFile(stylesheetFile));
        auto result = stylesheet.Transform(std::make_shared<XmlDoc>(kvtest::ReadFile(invoiceFile)), params);
        ASSERT_NE(nullptr, result) << c.stylesheet;
        // The two serialisers may differ in declaration or encoding, so the results are compared
        // only after Normalised has rewritten both.
        EXPECT_EQ(Normalised(expected), Normalised(result->ToString())) << c.stylesheet << " " << c.invoice;
    }
}
