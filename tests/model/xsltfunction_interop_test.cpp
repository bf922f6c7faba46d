// A rule's whole transformer chain over the fixture invoices: the encrypted
// blocks open with the openssl command line for exactly the recipients of the
// current centre, and the persons carry the codes of the person-code function.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "model/Config.h"
#include "model/ConfigParser.h"
#include "model/CredentialCache.h"
#include "model/PersonCode.h"
#include "model/XmlDoc.h"
#include "model/XsltFunction.h"
#include "tests/support/FixtureLoaders.h"
#include "tests/support/XsltSupport.h"

using namespace dorvel::kolvan;
using kvtest::RunCommand;
using kvtest::ShellQuote;
using kvtest::TrustCenter;

namespace {

class FixtureChainInterop : public kvtest::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        XsltFunction::Register();  // before the stylesheets are compiled
        config_ = std::make_shared<Config>();
        ConfigXmlParser().Parse(kvtest::TrustCenterText("kolvan.xml"), config_);
        RefDocumentLoader::Init(config_);
        auto documents = std::make_shared<FileMapDocumentLoader>(kvtest::TrustCenterDocuments());
        config_->ReloadDocumentCache(documents, documents);
        ASSERT_TRUE(config_->Good()) << Log();
    }
    void TearDown() override {
        XsltFunction::set_config(std::weak_ptr<Config>());
        ModelTest::TearDown();
    }

    // The invoice through every transformer of its rule; empty when one fails.
    std::string RunChain(const std::string& invoice) {
        const std::string text = kvtest::TrustCenterText("invoices/" + invoice);
        RulePtr rule = config_->FindRule(text);
        if (!rule) return "";
        XmlDocPtr doc = std::make_shared<XmlDoc>(text);
        EXPECT_TRUE(rule->get_validators()[0]->Apply(doc));
        for (const auto& transformer : rule->get_transformers()) {
            transformer->set_params({{"libVersion", "1.0"},
                                     {"machineID", "m-1"},
                                     {"rcpt", config_->get_current_center()->get_rcpt()},
                                     {"filename", invoice},
                                     {"ruleName", rule->get_version()}});
            doc = transformer->Apply(doc);
            if (!doc) return "";
        }
        return doc->ToString();
    }

    std::shared_ptr<Config> config_;
    kvtest::TempDir dir_;
};

// The text of the element kv:encrypted with the name attribute (its namespace
// is declared on the element itself).
std::string EncryptedBlock(const std::string& out, const std::string& name) {
    const std::string open = "<kv:encrypted xmlns:kv=\"urn:kolvan:client\" name=\"" + name + "\">";
    const size_t begin = out.find(open);
    if (begin == std::string::npos) return "";
    const size_t from = begin + open.size();
    return out.substr(from, out.find("</kv:encrypted>", from) - from);
}

// The source text from the element's start tag to its end.
std::string SourceElement(const std::string& text, const std::string& name) {
    const size_t begin = text.find("<invoice:" + name);
    const std::string close = "</invoice:" + name + ">";
    size_t end = text.find(close, begin);
    end = end == std::string::npos ? text.find("/>", begin) + 2 : end + close.size();
    return text.substr(begin, end - begin);
}

// What openssl smime gives for the recipient, or "<refused>".
std::string OpensslDecrypt(const kvtest::TempDir& dir, const std::string& block,
                           const std::string& who) {
    kvtest::WriteFile(dir.file("block.b64"), block);
    EXPECT_EQ(0, RunCommand("openssl base64 -d -in " + ShellQuote(dir.file("block.b64")) +
                            " -out " + ShellQuote(dir.file("block.der"))));
    std::string out;
    if (RunCommand("openssl smime -decrypt -inform DER -in " + ShellQuote(dir.file("block.der")) +
                       " -recip " + ShellQuote(TrustCenter("certs/" + who + ".crt")) + " -inkey " +
                       ShellQuote(TrustCenter("certs/" + who + ".key")) + " 2>/dev/null",
                   &out) != 0)
        return "<refused>";
    return out;
}

std::string PersonCode(std::string name, std::string first, std::string date, std::string code) {
    char out[31] = {};
    EXPECT_EQ(0, getPersonCode(name.data(), first.data(), date.data(), code.data(), out));
    return out;
}

const std::vector<std::string> kEveryone = {"tc1-main", "tc1-backup", "tc2-main", "other"};

}  // namespace

TEST_F(FixtureChainInterop, BlocksOpenForTheCurrentCentreAndPersonsBecomeCodes) {
    struct Invoice {
        const char* file;
        const char* familyname;  // UTF-8, as the stylesheet sees it
        const char* givenname;
        const char* birthdate;   // YYYYMMDD
        const char* zip;
    } invoices[] = {
        {"valid-v4.xml", "Muster", "Anna", "19700513", "8001"},
        {"valid-v4-latin1.xml", "M\xc3\xbcller", "J\xc3\xbcrg", "19581102", "8001"},
        {"valid-v5.xml", "Muster", "Anna", "19700513", "8001"},
    };
    struct Centre {
        int id;
        std::vector<std::string> recipients;
    } centres[] = {{1, {"tc1-main", "tc1-backup"}}, {2, {"tc2-main"}}};

    config_->set_current_center_by_id(1);
    auto cache = kvtest::UseFixtureCredentials(config_);
    for (const auto& centre : centres) {
        SCOPED_TRACE("centre " + std::to_string(centre.id));
        config_->set_current_center_by_id(centre.id);
        cache->Load(true);  // the same cache, as the transformation step reloads it
        ASSERT_EQ(centre.recipients.size(), cache->get_credential_list().size());
        for (const auto& invoice : invoices) {
            SCOPED_TRACE(invoice.file);
            const std::string source = kvtest::TrustCenterText(std::string("invoices/") + invoice.file);
            const std::string out = RunChain(invoice.file);
            ASSERT_FALSE(out.empty()) << Log();

            const std::string code = PersonCode(invoice.familyname, invoice.givenname,
                                                invoice.birthdate, invoice.zip);
            EXPECT_EQ("a0", code.substr(0, 2));
            EXPECT_NE(std::string::npos, out.find("<kv:person xmlns:kv=\"urn:kolvan:client\" code=\"" + code + "\"/>")) << out;
            for (const char* hidden : {invoice.familyname, invoice.givenname, "Bahnhofstrasse",
                                       "<invoice:services", "<invoice:treatment", "Konsultation"})
                EXPECT_EQ(std::string::npos, out.find(hidden)) << hidden;
            // The other transformers still did their part.
            EXPECT_NE(std::string::npos, out.find("<kv:client"));
            EXPECT_NE(std::string::npos, out.find(std::string("filename=\"") + invoice.file + "\""));

            for (const char* part : {"treatment", "services"}) {
                SCOPED_TRACE(part);
                const std::string block = EncryptedBlock(out, part);
                ASSERT_FALSE(block.empty()) << out;
                const std::string expected = "Content-Type: application/octet-stream\r\n\r\n" +
                                             kvtest::ToCrlf(SourceElement(source, part));
                for (const auto& who : kEveryone) {
                    SCOPED_TRACE(who);
                    const bool recipient = std::find(centre.recipients.begin(),
                                                     centre.recipients.end(),
                                                     who) != centre.recipients.end();
                    EXPECT_EQ(recipient ? expected : "<refused>", OpensslDecrypt(dir_, block, who));
                }
            }
        }
    }
    // Nothing of the persons or the encrypted parts reached the diagnostic log.
    for (const char* hidden : {"Muster", "Anna", "Konsultation", "M\xc3\xbcller"})
        EXPECT_EQ(std::string::npos, Log().find(hidden)) << hidden;
}

// Without a certificate the encrypting stylesheet yields no document, so the
// chain yields none either.
TEST_F(FixtureChainInterop, NoCertificateNoDocument) {
    auto cache = kvtest::UseFixtureCredentials(config_);
    cache->set_credential_list({});
    kvtest::XsltErrorCapture errors;
    EXPECT_EQ("", RunChain("valid-v4.xml"));
    EXPECT_TRUE(errors.Contains("Encrypt() failed\n"));
    XslDocPtr encrypt = config_->GetXslFromCache("tc-encrypt.xsl");
    ASSERT_NE(nullptr, encrypt);
    EXPECT_EQ(nullptr, encrypt->Transform(std::make_shared<XmlDoc>(
                           kvtest::TrustCenterText("invoices/valid-v5.xml"))));
}

// The blocks open again with our own Decrypt, with the keys of the current
// centre: the parts come back as they stood in the invoice.
TEST_F(FixtureChainInterop, DecryptRestoresTheEncryptedParts) {
    kvtest::UseFixtureCredentials(config_, true);
    const std::string out = RunChain("valid-v4.xml");
    ASSERT_FALSE(out.empty());
    XslDoc decrypt(std::string(
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
        " xmlns:kc='urn:kolvan.CCode' xmlns:kv='urn:kolvan:client' extension-element-prefixes='kc'>"
        "<xsl:template match='@*|node()'><xsl:copy><xsl:apply-templates select='@*|node()'/>"
        "</xsl:copy></xsl:template>"
        "<xsl:template match='kv:encrypted'><xsl:copy-of select='kc:Decrypt(string(.))'/>"
        "</xsl:template></xsl:stylesheet>"));
    XmlDocPtr restored = decrypt.Transform(std::make_shared<XmlDoc>(out));
    ASSERT_NE(nullptr, restored);
    const std::string text = restored->ToString();
    const std::string source = kvtest::TrustCenterText("invoices/valid-v4.xml");
    // Decrypt joins the lines of what it opens.
    for (const char* part : {"treatment", "services"}) {
        std::string joined;
        for (char c : SourceElement(source, part))
            if (c != '\n') joined += c;
        EXPECT_NE(std::string::npos, text.find(joined)) << part << "\n" << text;
    }
}
