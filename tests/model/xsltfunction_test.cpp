/*
 * Drives the XSLT extension functions Encrypt, Decrypt and get-Person, mostly by compiling a small
 * stylesheet around a call and searching the serialised result. The functions take no credentials
 * as arguments: they reach them through the configuration set statically on XsltFunction, so a
 * test steers a call by changing the credential list, the cache or that configuration before it
 * runs the stylesheet. Failures show in up to three places, which the tests check separately: a
 * missing result document, the XSLT error channel and the diagnostic log. As the configuration
 * outlives a single test, it is set in SetUp() and cleared again in TearDown().
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <libxml/xpathInternals.h>

#include "model/Config.h"
#include "model/CredentialCache.h"
#include "model/PersonCode.h"
#include "model/SMIMECrypto.h"
#include "model/XmlDoc.h"
#include "model/XsltFunction.h"
#include "tests/support/XsltSupport.h"

using namespace dorvel::kolvan;
using kvtest::FixtureCert;
using kvtest::FixtureKey;
using kvtest::XsltErrorCapture;

namespace {

// Gives each test its own configuration and credential cache, already linked to each other and to
// XsltFunction. The cache starts without credentials from here, so a test that encrypts or
// decrypts calls UseCredentials() first.
class XsltFunctionTest : public kvtest::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        // Runs once per test and so many times in one process, which works only because
        // registering again is harmless. It has to come before Run() compiles a stylesheet.
        XsltFunction::Register();
        config_ = std::make_shared<Config>();
        cache_ = std::make_shared<CredentialCache>();
        config_->set_credential_cache(cache_);
        XsltFunction::set_config(config_);
    }
    void TearDown() override {
        // An empty pointer replaces the configuration of the finished test, so that nothing later
        // in the process works with it.
        XsltFunction::set_config(std::weak_ptr<Config>());
        ModelTest::TearDown();
    }

    // Credentials as (key recipient, certificate recipient); an empty key name
    // gives an empty key.
    void UseCredentials(const std::vector<std::pair<std::string, std::string>>& credentials) {
        // The list is built afresh and replaces the former one whole. The order given is kept, and
        // it matters: Decrypt tries the entries in that order and logs their positions counted
        // from 0.
        CredentialCache::CredentialList list;
        for (const auto& [key, cert] : credentials)
            list.emplace_back(FixtureCert(cert), key.empty() ? "" : FixtureKey(key));
        cache_->set_credential_list(list);
    }

    // Applies a stylesheet that binds "kc" to the extension namespace and
    // declares it an extension prefix; the serialised result, or "<failed>".
    std::string Run(const std::string& templates, const std::string& source) {
        // The literals use single quotes for attributes, so that templates may hold double-quoted
        // ones such as the select of RunSelect(). The UTF-8 output encoding fixes the bytes that
        // the tests compare, whatever encoding the source has.
        const std::string text =
            "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
            " xmlns:kc='urn:kolvan.CCode' extension-element-prefixes='kc'>"
            "<xsl:output method='xml' encoding='UTF-8'/>" +
            templates + "</xsl:stylesheet>";
        XslDoc stylesheet(text);
        XmlDocPtr result = stylesheet.Transform(std::make_shared<XmlDoc>(source));
        // A stopped transformation gives a null document, which must be caught before ToString().
        // The marker lets a test compare failure and success as plain strings.
        return result ? result->ToString() : "<failed>";
    }
    // The expression lands inside a double-quoted attribute, so it must write its own string
    // literals in single quotes and escape markup characters. The copy-of keeps returned nodes as
    // elements, where value-of would flatten them to text.
    std::string RunSelect(const std::string& select, const std::string& source) {
        return Run("<xsl:template match='/'><out><xsl:copy-of select=\"" + select +
                       "\"/></out></xsl:template>",
                   source);
    }

    // This is the owning reference. XsltFunction is given a weak one, so the configuration must
    // stay alive here while a stylesheet runs.
    std::shared_ptr<Config> config_;
    // Kept apart from the configuration so that a test can detach the cache with
    // set_credential_cache(nullptr) and put the same one back afterwards.
    std::shared_ptr<CredentialCache> cache_;
};

// Makes the input for the Decrypt tests directly with SMIMECrypto, without going through the
// Encrypt extension function. One block serves all the recipients named, and each opens it with
// their own key.
std::string Block(const std::vector<std::string>& recipients, const std::string& text) {
    std::vector<std::string> certs;
    for (const auto& r : recipients) certs.push_back(FixtureCert(r));
    std::string block;
    SMIMECrypto().Encrypt(certs, text, block);
    return block;
}

// The text between <tag> and </tag> in a serialised result.
std::string Between(const std::string& text, const std::string& tag) {
    // Finds the first start tag without attributes and the first end tag. For tag "x" in
    // "<x>ab</x>" begin is 0 and end is 5; the text starts at 0 + 1 + 2 = 3 and is 5 - 0 - 1 - 2 =
    // 2 characters long, "ab".
    const size_t begin = text.find("<" + tag + ">");
    const size_t end = text.find("</" + tag + ">");
    if (begin == std::string::npos || end == std::string::npos) return "<missing " + tag + ">";
    return text.substr(begin + tag.size() + 2, end - begin - tag.size() - 2);
}

// The arguments are taken by value because getPersonCode wants writable character pointers, so the
// callers' strings stay untouched. The buffer has room for the 30 characters of a code and the
// closing zero, and a return value of 0 means success.
std::string PersonCode(std::string name, std::string first, std::string date, std::string code) {
    char out[31] = {};
    EXPECT_EQ(0, getPersonCode(name.data(), first.data(), date.data(), code.data(), out));
    return out;
}

}  // namespace

// Called with the wrong number of arguments, each function takes all of them
// off the stack, pushes nothing and names the failure.
TEST_F(XsltFunctionTest, WrongArgumentCountsEmptyTheStack) {
    // Here the functions are called directly on a hand-made parser context, since a stylesheet run
    // would not let the test look at the value stack afterwards.
    XmlDoc doc(std::string("<doc/>"));
    struct Case {
        void (*function)(xmlXPathParserContextPtr, int);
        int nargs;
        const char* text;
    } cases[] = {
        {XsltFunction::EXsltEncrypt, 0, "Encrypt() failed\n"},
        {XsltFunction::EXsltEncrypt, 2, "Encrypt() failed\n"},
        {XsltFunction::EXsltDecrypt, 0, "Decrypt() failed\n"},
        {XsltFunction::EXsltDecrypt, 2, "Decrypt() failed\n"},
        {XsltFunction::EXsltGetPerson, 3, "get-Person() failed: insufficient args (3 args instead of 4)\n"},
        {XsltFunction::EXsltGetPerson, 5, "get-Person() failed: insufficient args (5 args instead of 4)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        xmlXPathContextPtr xpath = xmlXPathNewContext(doc.get_doc());
        xmlXPathParserContextPtr parser =
            xmlXPathNewParserContext(reinterpret_cast<const xmlChar*>(""), xpath);
        // The value stack, as an evaluation sets it up.
        parser->valueTab =
            static_cast<xmlXPathObjectPtr*>(xmlMalloc(10 * sizeof(xmlXPathObjectPtr)));
        // Ten slots are more than the five arguments of the largest case, so the pushes never have
        // to grow the table. The table comes from xmlMalloc because libxml2 releases it together
        // with the parser context.
        parser->valueMax = 10;
        parser->valueNr = 0;
        for (int i = 0; i < c.nargs; ++i) valuePush(parser, xmlXPathNewCString("argument"));
        XsltErrorCapture errors;
        c.function(parser, c.nargs);
        EXPECT_EQ(0, parser->valueNr);
        // The functions set no XPath error of their own here; the empty stack and the text on the
        // error channel are the signs of failure.
        EXPECT_EQ(XPATH_EXPRESSION_OK, parser->error);
        EXPECT_EQ(c.text, errors.Text());
        xmlXPathFreeParserContext(parser);
        xmlXPathFreeContext(xpath);
    }
}

// The second Register() follows the one in SetUp(), and the known code for a fixed person shows
// that the functions still answer after it.
TEST_F(XsltFunctionTest, RegisteringAgainSucceedsAndOnlyDeclaringStylesheetsSeeTheFunctions) {
    EXPECT_NO_THROW(XsltFunction::Register());
    const std::string call = "<xsl:template match='/'><out><xsl:value-of "
                             "select=\"kc:get-Person('Meier','Hans','1980-01-01','1234')\"/></out>"
                             "</xsl:template>";
    EXPECT_NE(std::string::npos,
              Run(call, "<doc/>").find("<out>a082a51b1d4899b0f57be5b43c15e5</out>"));

    XsltErrorCapture errors;
    // Binds kc to the same namespace as Run() does but leaves out extension-element-prefixes. The
    // binding alone does not make the functions available, so the call cannot be resolved and no
    // document results.
    XslDoc undeclared("<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
                      " xmlns:kc='urn:kolvan.CCode'>" + call + "</xsl:stylesheet>");
    EXPECT_EQ(nullptr, undeclared.Transform(std::make_shared<XmlDoc>(std::string("<doc/>"))));
}

TEST_F(XsltFunctionTest, EncryptEnvelopesTheFirstNodeFromItsPid) {
    // The keys are empty on purpose: encrypting needs the certificates alone.
    UseCredentials({{"", "tc1-main"}, {"", "tc1-backup"}});
    const std::string out =
        Run("<xsl:template match='/'><out>"
            "<x><xsl:value-of select='kc:Encrypt(/doc/a)'/></x>"
            "<y><xsl:value-of select='kc:Encrypt(/doc/b)'/></y>"
            "</out></xsl:template>",
            "<doc><a n='1'>abc/pid:4711</a><a>second</a><b>plain &amp; text</b></doc>");
    // Either recipient must open both blocks. Of the first node, "<a n='1'>abc/pid:4711</a>", the
    // payload begins at "/pid" and runs through the end tag, while the second a is ignored. The b
    // element has no such mark and comes whole, still with its "&amp;", so it is the markup that
    // is encrypted and not the string value.
    for (const char* who : {"tc1-main", "tc1-backup"}) {
        SCOPED_TRACE(who);
        std::string x, y;
        SMIMECrypto().Decrypt(FixtureKey(who), FixtureCert(who), Between(out, "x"), x);
        SMIMECrypto().Decrypt(FixtureKey(who), FixtureCert(who), Between(out, "y"), y);
        EXPECT_EQ("/pid:4711</a>", x);
        EXPECT_EQ("<b>plain &amp; text</b>", y);
    }
    // The payload is nowhere in the diagnostic log.
    EXPECT_EQ(std::string::npos, Log().find("4711"));
    EXPECT_EQ(std::string::npos, Log().find("plain"));
}

// A failing Encrypt stops the transformation: no document at all, so no block
// can be left empty or in plain text.
TEST_F(XsltFunctionTest, FailingEncryptYieldsNoDocument) {
    const std::string source = "<doc><a>secret</a></doc>";
    struct Case {
        const char* what;
        const char* select;
        int setup;  // 0 certificates, 1 empty list, 2 no cache, 3 configuration gone
    } cases[] = {
        {"no argument", "kc:Encrypt()", 0},
        {"two arguments", "kc:Encrypt(/doc/a, /doc/a)", 0},
        {"empty node-set", "kc:Encrypt(/doc/none)", 0},
        {"a string", "kc:Encrypt('secret')", 0},
        {"empty credential list", "kc:Encrypt(/doc/a)", 1},
        {"no credential cache", "kc:Encrypt(/doc/a)", 2},
        {"configuration gone", "kc:Encrypt(/doc/a)", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled again for every case, because the case with setup 1 leaves the shared cache
        // empty.
        UseCredentials({{"", "tc1-main"}});
        auto keep = config_;
        if (c.setup == 1) cache_->set_credential_list({});
        if (c.setup == 2) config_->set_credential_cache(nullptr);
        // The temporary configuration is destroyed at the end of this statement, so the function
        // finds an expired pointer although one was set.
        if (c.setup == 3) XsltFunction::set_config(std::make_shared<Config>());  // expires at once
        XsltErrorCapture errors;
        EXPECT_EQ("<failed>", Run("<xsl:template match='/'><out><enc><xsl:value-of select=\"" +
                                      std::string(c.select) + "\"/></enc></out></xsl:template>",
                                  source));
        EXPECT_TRUE(errors.Contains("Encrypt() failed\n")) << errors.Text();
        EXPECT_FALSE(errors.Contains("secret")) << errors.Text();
        // Undoes setups 2 and 3, so that the next case starts from the full arrangement and fails
        // for its own reason only.
        config_->set_credential_cache(cache_);
        XsltFunction::set_config(config_);
    }
}

// Both wrong-credential cases are skipped with a warning and the next
// credential is tried.
TEST_F(XsltFunctionTest, DecryptTriesTheCredentialsInTurn) {
    // Entry 0 belongs to someone who is no recipient, entry 1 has a recipient's certificate with a
    // key that does not match it, and entry 2 fits. The log must therefore name 0 and 1 but not 2.
    UseCredentials({{"other", "other"}, {"tc1-backup", "tc1-main"}, {"tc1-main", "tc1-main"}});
    const std::string block = Block({"tc1-main"}, "<a>eins</a>");
    XsltErrorCapture errors;
    const std::string out = RunSelect("kc:Decrypt(string(/doc))", "<doc>" + block + "</doc>");
    EXPECT_NE(std::string::npos, out.find("<out><a>eins</a></out>")) << out;
    // A credential that does not fit is no error of the transformation as long as a later one
    // opens the block, so the error channel stays empty.
    EXPECT_EQ("", errors.Text());
    for (const char* nr : {"0", "1"})
        EXPECT_NE(std::string::npos,
                  Log().find(std::string("[XsltFunction::EXsltDecrypt][block was not encrypted with "
                                         "credential nr ") + nr + "][openssl PKCS7_decrypt failed: "))
            << Log();
    EXPECT_EQ(std::string::npos, Log().find("nr 2"));
    EXPECT_EQ(std::string::npos, Log().find("ERROR"));
    EXPECT_NE(std::string::npos, Log().find("[XsltFunction::EXsltDecrypt][decrypt pkcs7 block]"));
    EXPECT_EQ(std::string::npos, Log().find("eins"));
}

TEST_F(XsltFunctionTest, DecryptFailures) {
    // Encrypted for two recipients, so that the case with empty keys fails at both of its
    // credentials for want of a key, not because a certificate is the wrong one.
    const std::string source = "<doc>" + Block({"tc1-main", "tc1-backup"}, "<a>eins</a>") + "</doc>";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> credentials;
        int setup;  // 0 as given, 1 no cache, 2 configuration gone
        // With an empty credential list there is nothing to try: the transformation still fails,
        // but Decrypt writes no message, and the loop checks for that absence.
        const char* text;  // on the error channel; "" for nothing of ours
    } cases[] = {
        {"no credential fits", {{"other", "other"}, {"tc2-main", "tc2-main"}}, 0,
         "Decrypt() failed: Runtime exception: [XsltFunction::EXsltDecrypt][decrypt failed]\n"},
        {"keys empty, as the engine sets the cache up", {{"", "tc1-main"}, {"", "tc1-backup"}}, 0,
         "Decrypt() failed: Runtime exception: [XsltFunction::EXsltDecrypt][decrypt failed]\n"},
        {"empty credential list", {}, 0, ""},
        {"no credential cache", {{"tc1-main", "tc1-main"}}, 1,
         "Decrypt() failed: Runtime exception: [XsltFunction::EXsltDecrypt][no credential cache "
         "available]\n"},
        {"configuration gone", {{"tc1-main", "tc1-main"}}, 2,
         "Decrypt() failed: Runtime exception: [XsltFunction::EXsltDecrypt][no node to decrypt]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        UseCredentials(c.credentials);
        if (c.setup == 1) config_->set_credential_cache(nullptr);
        if (c.setup == 2) XsltFunction::set_config(std::make_shared<Config>());
        XsltErrorCapture errors;
        EXPECT_EQ("<failed>", RunSelect("kc:Decrypt(string(/doc))", source));
        if (*c.text) {
            EXPECT_TRUE(errors.Contains(c.text)) << errors.Text();
        } else {
            EXPECT_FALSE(errors.Contains("Decrypt()")) << errors.Text();
        }
        config_->set_credential_cache(cache_);
        XsltFunction::set_config(config_);
    }
    // The empty keys were each logged as a problem of their credential.
    UseCredentials({{"", "tc1-main"}, {"", "tc1-backup"}});
    ClearLog();
    XsltErrorCapture quiet;
    // The result is dropped, as the loop above has checked this failure already; the run is
    // repeated for its log entries alone.
    RunSelect("kc:Decrypt(string(/doc))", source);
    for (const char* nr : {"0", "1"})
        EXPECT_NE(std::string::npos,
                  Log().find(std::string("[XsltFunction::EXsltDecrypt][problem with credential nr ") +
                             nr + "][SMIMECrypto::Decrypt: openssl BIO_puts failed]"))
            << Log();
}

// The decrypted text is read in the document's encoding: UTF-8 text in an
// ISO-8859-1 document and ISO-8859-1 text in a UTF-8 document come out right.
TEST_F(XsltFunctionTest, DecryptMatchesTheDocumentsEncoding) {
    UseCredentials({{"tc1-main", "tc1-main"}});
    struct Case {
        const char* what;
        const char* declaration;
        std::string payload;
        // In UTF-8 throughout, because Run() sets that output encoding. The u-umlaut is the byte
        // FC in ISO-8859-1 and the bytes C3 BC in UTF-8, so a payload with FC must come out as C3
        // BC, and one with C3 BC must not be converted a second time.
        const char* expected;
    } cases[] = {
        {"UTF-8 text, iso-8859-1 document", "<?xml version='1.0' encoding='iso-8859-1'?>",
         "<c>Z\xc3\xbcrich</c>", "<out><c>Z\xc3\xbcrich</c></out>"},
        {"UTF-8 text, ISO-8859-1 document", "<?xml version='1.0' encoding='ISO-8859-1'?>",
         "<c>Z\xc3\xbcrich</c>", "<out><c>Z\xc3\xbcrich</c></out>"},
        {"ISO-8859-1 text, no declaration", "", "<c>Z\xfcrich</c>", "<out><c>Z\xc3\xbcrich</c></out>"},
        {"ISO-8859-1 text as string", "", "Z\xfcrich <open", "<out>Z\xc3\xbcrich &lt;open</out>"},
        {"UTF-8 text, UTF-8 document", "<?xml version='1.0' encoding='UTF-8'?>",
         "<c>Z\xc3\xbcrich</c>", "<out><c>Z\xc3\xbcrich</c></out>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source =
            std::string(c.declaration) + "<doc>" + Block({"tc1-main"}, c.payload) + "</doc>";
        const std::string out = RunSelect("kc:Decrypt(string(/doc))", source);
        EXPECT_NE(std::string::npos, out.find(c.expected)) << out;
    }
}

TEST_F(XsltFunctionTest, DecryptResultShapes) {
    UseCredentials({{"tc1-main", "tc1-main"}});
    struct Case {
        const char* what;
        // Well-formed content is returned as its first node, be it an element or a text. Content
        // that does not parse comes back whole as a string, which is why its angle brackets are
        // escaped in the expected output.
        std::string payload;
        const char* expected;
    } cases[] = {
        {"two siblings: the first only", "<a>1</a><b>2</b>", "<out><a>1</a></out>"},
        {"unclosed tag: the text", "<a>unclosed", "<out>&lt;a&gt;unclosed</out>"},
        {"prefix of the context", "<p:x>1</p:x>", "<out><p:x xmlns:p=\"urn:p\">1</p:x></out>"},
        {"text first", "vorher <a>1</a>", "<out>vorher </out>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The prefix p is declared on doc only, so the payload "<p:x>" can be read only with the
        // namespaces in scope at blk, and the copied element has to carry the declaration itself.
        const std::string source =
            "<doc xmlns:p='urn:p'><blk>" + Block({"tc1-main"}, c.payload) + "</blk></doc>";
        // Through a variable too: the fragment lives as long as the variable.
        const std::string out =
            Run("<xsl:template match='/'><xsl:apply-templates select='doc/blk'/></xsl:template>"
                "<xsl:template match='blk'><xsl:variable name='d' select='kc:Decrypt(string(.))'/>"
                "<out><xsl:copy-of select='$d'/></out>"
                "</xsl:template>",
                source);
        EXPECT_NE(std::string::npos, out.find(c.expected)) << out;
    }
}

// The birth date YYYY-MM-DD becomes YYYYMMDD whatever the separators are; a
// shorter text is passed on as it is, and nothing past its end is read.
TEST_F(XsltFunctionTest, GetPersonBirthDates) {
    // Together with "a4" these make up the full 30 characters of a code.
    const std::string zeros(28, '0');
    struct Case {
        const char* date;
        std::string expected;  // the code, or the failure text
    } cases[] = {
        {"1980-01-01", "a082a51b1d4899b0f57be5b43c15e5"},
        {"1980/01/01", "a082a51b1d4899b0f57be5b43c15e5"},
        {"1980.01.01T10:00", "a082a51b1d4899b0f57be5b43c15e5"},
        {"19800101", "a082a51b1d4899b0f57be5b43c15e5"},
        {"1869-12-31", "a4" + zeros},
        {"", "a4" + zeros},
        {"1980-1", "get-Person() failed: code 5\n"},
        {"1", "a4" + zeros},
        {"1980-01-1", PersonCode("Meier", "Hans", "1980-01-1", "1234")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        XsltErrorCapture errors;
        const std::string out = Run(
            std::string("<xsl:template match='/'><out><xsl:value-of select=\"kc:get-Person("
                        "'Meier', 'Hans', '") + c.date + "', '1234')\"/></out></xsl:template>",
            "<doc/>");
        // Tells the two kinds of expectation apart by the first letter: codes begin with "a", the
        // failure text with "g".
        if (c.expected[0] == 'a') {
            EXPECT_NE(std::string::npos, out.find("<out>" + c.expected + "</out>")) << out;
            EXPECT_EQ("", errors.Text());
        } else {
            EXPECT_EQ("<failed>", out);
            EXPECT_TRUE(errors.Contains(c.expected)) << errors.Text();
        }
    }
    EXPECT_EQ(std::string::npos, Log().find("Meier"));
}
