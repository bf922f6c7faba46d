// Recipient certificates refused for encryption: made with the openssl command
// line at test time (expired, not yet valid, short keys, signing only), checked
// by themselves, through the credential cache and through a transformation of
// the fixture's encryption stylesheet, whose failure is the transform step's
// failure road. The blocks made for accepted ones open with openssl.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Exception.h"
#include "model/Config.h"
#include "model/CredentialCache.h"
#include "model/SMIMECrypto.h"
#include "model/XmlDoc.h"
#include "model/XsltFunction.h"
#include "tests/support/XsltSupport.h"

using namespace dorvel::kolvan;
using dorvel::common::RuntimeException;
using kvtest::RunCommand;
using kvtest::ShellQuote;

namespace {

// Keys and certificates are made once for the suite and shared through static members. Each test
// then builds its own configuration and credential cache over that folder with ConfigFor, which
// also hands the configuration to the extension functions that the stylesheet calls.
class RecipientCertificates : public kvtest::ModelTest {
protected:
    static void SetUpTestSuite() {
        dir_ = new kvtest::TempDir();
        const std::string ca = ShellQuote(dir_->file("ca.cnf"));
        // openssl ca needs this configuration, a database file and a serial file before its first
        // call. It is used only for the rows with fixed dates; the others are signed by openssl
        // req, which is given a number of days from now.
        kvtest::WriteFile(dir_->file("ca.cnf"),
                          "[ca]\ndefault_ca = kv\n[kv]\ndatabase = " + dir_->file("index.txt") +
                              "\nnew_certs_dir = " + dir_->path() + "\nserial = " + dir_->file("serial") +
                              "\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                              "[any]\ncommonName = supplied\n");
        kvtest::WriteFile(dir_->file("index.txt"), "");
        kvtest::WriteFile(dir_->file("serial"), "01\n");
        for (const Made& m : kMade) {
            const std::string key = ShellQuote(dir_->file(std::string(m.name) + ".key"));
            const std::string crt = ShellQuote(dir_->file(std::string(m.name) + ".crt"));
            // The row's name becomes the common name, which the tests later expect as Subject().
            // It goes into the command unquoted, so names in the table must hold no shell
            // characters.
            const std::string subject = std::string(" -subj /O=Kolvan-Test/CN=") + m.name;
            std::string command;
            if (m.bits == 512) {
                // openssl req no longer makes keys this short; genpkey still does.
                command = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out " + key +
                          " && openssl req -x509 -key " + key + subject + " -days 30 -out " + crt;
            } else if (m.dates) {
                // Two steps: a request made with a new key, then signed with that same key, so the
                // certificate is self-signed like the others but carries the row's start and end
                // dates.
                const std::string csr = ShellQuote(dir_->file(std::string(m.name) + ".csr"));
                command = "openssl req -new -newkey rsa:2048 -nodes -keyout " + key + subject + " -out " + csr +
                          " && openssl ca -batch -config " + ca + " -selfsign -keyfile " + key + " " + m.dates +
                          " -in " + csr + " -out " + crt;
            } else {
                // The 30 days matter to the expiry test, which asks about a moment 40 days ahead.
                command = "openssl req -x509 -newkey rsa:" + std::to_string(m.bits) + " -nodes -days 30" +
                          subject + " -keyout " + key + " -out " + crt + " " + m.extensions;
            }
            // A failure is only noted here, and the test decides per row whether it may be
            // skipped. The parentheses make the redirection cover both commands of a chain.
            made_[m.name] = RunCommand("(" + command + ") >/dev/null 2>&1") == 0;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ModelTest::SetUp();
        XsltFunction::Register();
    }
    void TearDown() override {
        // The extension functions' configuration is static and would outlast the test, so it is
        // cleared before the base class tears down.
        XsltFunction::set_config(std::weak_ptr<Config>());
        ModelTest::TearDown();
    }

    // One row is one certificate: how to make it, and the exact reason with which it must be
    // refused.
    struct Made {
        const char* name;
        int bits;
        const char* extensions;
        const char* dates;  // for openssl ca
        const char* refusal;  // empty: usable
    };
    // The usable rows include a key of exactly 2048 bits, the smallest length accepted, and one
    // for which no key usage is requested. The two signing rows show that a key usage without key
    // encipherment is refused whether or not it is marked critical.
    static constexpr Made kMade[] = {
        {"good", 2048, "", nullptr, ""},
        {"encipherment", 2048, "-addext keyUsage=digitalSignature,keyEncipherment", nullptr, ""},
        {"large", 3072, "", nullptr, ""},
        {"expired", 2048, "", "-startdate 20200101000000Z -enddate 20210101000000Z",
         "the certificate expired on 2021-01-01 00:00:00 UTC"},
        {"early", 2048, "", "-startdate 20990101000000Z -enddate 21000101000000Z",
         "the certificate is not valid before 2099-01-01 00:00:00 UTC"},
        {"short", 1024, "", nullptr, "its RSA key has 1024 bits, fewer than 2048"},
        {"tiny", 512, "", nullptr, "its RSA key has 512 bits, fewer than 2048"},
        {"signing", 2048, "-addext keyUsage=digitalSignature,nonRepudiation", nullptr,
         "its key usage does not allow key encipherment"},
        {"signing-critical", 2048, "-addext keyUsage=critical,digitalSignature", nullptr,
         "its key usage does not allow key encipherment"},
    };

    // Reads the file anew at each call, so it returns what is in the folder at that moment.
    static std::string Pem(const std::string& name) { return kvtest::ReadFile(dir_->file(name + ".crt")); }

    // A configuration whose current centre has the recipients, with a credential
    // cache over the made certificates, for the extension functions.
    std::shared_ptr<Config> ConfigFor(const std::string& recipients) {
        // The id given to the centre must be the one made current below, as the recipients are
        // taken from the current centre. They are a comma-separated list of certificate names
        // without ".crt", the extension the loader is given.
        auto config = std::make_shared<Config>();
        auto center = std::make_shared<CenterInfo>();
        center->set_id(1);
        center->set_rcpt(recipients);
        config->AddCenter(center);
        config->set_current_center_by_id(1);
        auto cache = std::make_shared<CredentialCache>(
            config, std::make_shared<kvtest::ExtensionFileLoader>(dir_->path(), ".crt"), DocumentLoaderPtr());
        cache->Load(true);
        config->set_credential_cache(cache);
        // The functions receive a weak pointer, so the caller must keep the returned configuration
        // alive while a transformation runs.
        XsltFunction::set_config(config);
        return config;
    }

    // The folder is shared by the suite's tests, so a file that one of them rewrites stays
    // rewritten for those that follow.
    static kvtest::TempDir* dir_;
    static std::map<std::string, bool> made_;
};

kvtest::TempDir* RecipientCertificates::dir_ = nullptr;
std::map<std::string, bool> RecipientCertificates::made_;

}  // namespace

TEST_F(RecipientCertificates, RefusedForEncryptionWithTheReason) {
    const std::time_t now = std::time(nullptr);
    // Compiled once and run for every row, each time with another configuration: the recipients
    // are looked up during the transformation, not when the stylesheet is compiled.
    const XslDoc encrypt(kvtest::TrustCenterText("transformers/tc-encrypt.xsl"));
    ASSERT_NE(nullptr, encrypt.get_doc());
    const auto invoice = std::make_shared<XmlDoc>(kvtest::TrustCenterText("invoices/valid-v4.xml"));
    for (const Made& m : kMade) {
        SCOPED_TRACE(m.name);
        // Only the 512-bit row may be missing. For any other row a failed openssl command fails
        // the test, so a broken setup cannot pass as a skip.
        if (!made_[m.name]) {
            ASSERT_EQ(512, m.bits) << "openssl could not make it";
            continue;  // an openssl that no longer makes 512-bit keys
        }
        // As a std::string it is compared by its text, and an empty one marks the usable rows.
        const std::string refusal = m.refusal;
        const RecipientCertificate certificate(Pem(m.name));
        // The subject is the common name alone, although the certificate also has an organisation.
        EXPECT_EQ(m.name, certificate.Subject());
        EXPECT_EQ(refusal, certificate.Refusal(now));

        // Alone.
        std::string block = "untouched";
        // The block starts with a marker, so that a refused call can be shown to have left the
        // output alone.
        if (refusal.empty()) {
            SMIMECrypto().Encrypt({Pem(m.name)}, "/pid:4711 plain", block);
            kvtest::WriteFile(dir_->file("block.b64"), block);
            std::string opened;
            // The block is base64 text around DER, so it is decoded first and then opened with the
            // recipient's own key. openssl does the decryption, which checks the format
            // independently of the code that wrote it.
            EXPECT_EQ(0, RunCommand("openssl base64 -d -in " + ShellQuote(dir_->file("block.b64")) +
                                        " | openssl smime -decrypt -inform DER -recip " +
                                        ShellQuote(dir_->file(std::string(m.name) + ".crt")) + " -inkey " +
                                        ShellQuote(dir_->file(std::string(m.name) + ".key")),
                                    &opened));
            EXPECT_NE(std::string::npos, opened.find("/pid:4711 plain"));
        } else {
            // Caught by hand because the whole message is compared, including the recipient's name
            // and the reason; EXPECT_THROW would check the type only.
            try {
                SMIMECrypto().Encrypt({Pem(m.name)}, "/pid:4711 plain", block);
                ADD_FAILURE() << "encrypted";
            } catch (const RuntimeException& e) {
                EXPECT_EQ("SMIMECrypto::Encrypt: certificate of " + std::string(m.name) + " refused: " + refusal,
                          e.Message());
            }
            EXPECT_EQ("untouched", block);
        }

        // As the second recipient of a centre, through a transformation: a
        // refused one fails the transformation, so the document goes the
        // transform step's failure road and is never sent.
        ClearLog();
        // The first recipient is usable in every row, which shows that one refused recipient is
        // enough to stop the encryption: it is not simply left out while the other is served.
        const auto config = ConfigFor(std::string("good, ") + m.name);
        kvtest::XsltErrorCapture errors;
        // Transform is not const, hence the cast on the shared stylesheet.
        const XmlDocPtr result = const_cast<XslDoc&>(encrypt).Transform(invoice);
        if (refusal.empty()) {
            ASSERT_NE(nullptr, result) << Log() << errors.Text();
            // DER starts with the bytes 30 82 when the outer length takes two bytes, and base64
            // writes that beginning as MII. It shows that an encrypted block stands in the field.
            EXPECT_NE(std::string::npos, result->ToString().find("name=\"services\">MII")) << result->ToString();
            EXPECT_EQ(std::string::npos, Log().find("refused")) << Log();
        } else {
            EXPECT_EQ(nullptr, result);
            EXPECT_TRUE(errors.Contains("Encrypt() failed")) << errors.Text();
            // The log gives the same reason as the exception, under the credential cache's name,
            // so the recipient to replace can be found from the log alone.
            EXPECT_NE(std::string::npos, Log().find("[CredentialCache][certificate of recipient " + std::string(m.name) +
                                                    " refused for encryption: " + refusal + "]"))
                << Log();
            EXPECT_NE(std::string::npos, Log().find(" ERROR ")) << Log();
            EXPECT_EQ(std::string::npos, Log().find("Konsultation")) << Log();
        }
    }
}

TEST_F(RecipientCertificates, ExpiryIsCheckedAtEveryUse) {
    // Parsed once; what holds at one time is not kept for another.
    const RecipientCertificate certificate(Pem("good"));
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ("", certificate.Refusal(now));
    // The certificate is valid for 30 days from the start of the suite, so 40 days ahead lies past
    // its end and two days back lies before its start. The last check asks about the first moment
    // again, to show that the two refusals in between were not remembered.
    const std::string later = certificate.Refusal(now + 40 * 24 * 3600);
    EXPECT_EQ(0u, later.find("the certificate expired on ")) << later;
    EXPECT_EQ(0u, certificate.Refusal(now - 2 * 24 * 3600).find("the certificate is not valid before "));
    EXPECT_EQ("", certificate.Refusal(now));
}

// These certificates come from the fixtures and are not made at test time, so this test starts to
// fail once one of them has less than 366 days left, before the tests that encrypt with them
// would.
TEST_F(RecipientCertificates, TheFixturesRecipientsPass) {
    const std::time_t now = std::time(nullptr);
    for (const char* name : {"tc1-main", "tc1-backup", "tc2-main", "other"}) {
        SCOPED_TRACE(name);
        const RecipientCertificate certificate(kvtest::FixtureCert(name));
        EXPECT_EQ("", certificate.Refusal(now));
        // Still a year from now.
        EXPECT_EQ("", certificate.Refusal(now + 366 * 24 * 3600));
    }
}

TEST_F(RecipientCertificates, EachCertificateIsParsedOnce) {
    const auto config = ConfigFor("good, large");
    const auto cache = config->get_credential_cache();
    // The list follows the order of the centre's recipients, which the index checks below rely on.
    const std::vector<RecipientCertificatePtr> first = cache->EncryptionCertificates();
    ASSERT_EQ(2u, first.size());
    EXPECT_EQ("good", first[0]->Subject());
    EXPECT_EQ("large", first[1]->Subject());
    // Again, and after the next run's load of the same certificates: the same objects.
    EXPECT_EQ(first, cache->EncryptionCertificates());
    // Comparing the lists compares pointers, so equality means the same objects and not just equal
    // certificates.
    cache->Load(true);
    EXPECT_EQ(first, cache->EncryptionCertificates());
    // A certificate that changed is parsed anew; the one that stayed is kept.
    kvtest::WriteFile(dir_->file("large.crt"), Pem("encipherment"));
    cache->Load(true);
    const std::vector<RecipientCertificatePtr> changed = cache->EncryptionCertificates();
    ASSERT_EQ(2u, changed.size());
    // The recipient is still called large in the configuration, but its file now holds other
    // content. Its object must be new, while the unchanged neighbour's is kept, so reuse depends
    // on the content and not on the name.
    EXPECT_EQ(first[0], changed[0]);
    EXPECT_NE(first[1], changed[1]);
    EXPECT_EQ("encipherment", changed[1]->Subject());
    // An unreadable one is named.
    cache->set_credential_list({{Pem("good"), ""}, {"not a certificate", ""}});
    ClearLog();
    // The number in the record counts from 1 and stands in for the subject, which cannot be read
    // from such a text.
    EXPECT_THROW(cache->EncryptionCertificates(), RuntimeException);
    EXPECT_NE(std::string::npos, Log().find("[CredentialCache][certificate of recipient nr 2 unreadable: "))
        << Log();

    // Threads taking a fresh cache's certificates into use at once all get the same.
    auto fresh = std::make_shared<CredentialCache>();
    // This cache is filled directly, without Load or a configuration, so nothing has been parsed
    // when the threads start.
    fresh->set_credential_list({{Pem("good"), ""}, {Pem("encipherment"), ""}});
    // Sized before the threads start and not changed afterwards: each thread writes only its own
    // element, so the test itself needs no lock.
    std::vector<std::vector<RecipientCertificatePtr>> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = fresh->EncryptionCertificates(); });
    // All threads are joined before the results are read. Had two of them parsed separately and
    // kept their own objects, the pointers would differ.
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(seen[0], s);
}
