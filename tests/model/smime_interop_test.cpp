// The S/MIME blocks checked against the openssl command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/SMIMECrypto.h"
#include "tests/support/TestSupport.h"

using dorvel::kolvan::SMIMECrypto;
using kvtest::FixturePath;
using kvtest::ReadFile;
using kvtest::RunCommand;
using kvtest::ShellQuote;

namespace {

std::string CertPath(const std::string& name) {
    return FixturePath("trustcenter/certs/" + name + ".crt");
}
std::string KeyPath(const std::string& name) {
    return FixturePath("trustcenter/certs/" + name + ".key");
}

// These names serve both as the default recipients and as the expected common names, so each
// fixture certificate must carry its file name as its CN. The fixture "other" is not in the list
// and plays the stranger.
const std::vector<std::string> kRecipients = {"tc1-main", "tc1-backup", "tc2-main"};

// Encrypts text for recipients and leaves the block's DER form in dir/block.der.
std::string EncryptToDer(const kvtest::TempDir& dir, const std::string& text,
                         const std::vector<std::string>& recipients = kRecipients) {
    std::vector<std::string> certs;
    for (const auto& r : recipients) certs.push_back(ReadFile(CertPath(r)));
    std::string block;
    SMIMECrypto().Encrypt(certs, text, block);
    kvtest::WriteFile(dir.file("block.b64"), block);
    // The openssl smime and cms calls below read DER, so the base64 layer has to come off first.
    // EXPECT is used because gtest's fatal ASSERT macros cannot stand in a function that returns a
    // value.
    EXPECT_EQ(RunCommand("openssl base64 -d -in " + ShellQuote(dir.file("block.b64")) + " -out " +
                         ShellQuote(dir.file("block.der"))),
              0);
    return dir.file("block.der");
}

// The recipients' common names in the order in which the envelope lists them.
std::vector<std::string> PrintedRecipients(const std::string& printed) {
    std::vector<std::string> names;
    for (size_t at = printed.find(", CN="); at != std::string::npos;
         at = printed.find(", CN=", at + 1)) {
        // Skips the five characters of ", CN=" and reads up to the line feed, so ", CN=tc1-main"
        // gives "tc1-main". The name therefore has to come last on its printed line.
        const size_t begin = at + 5;
        names.push_back(printed.substr(begin, printed.find('\n', begin) - begin));
    }
    return names;
}

}  // namespace

TEST(SMIMECryptoInterop, EncryptedBlockOpensWithOpensslForEveryRecipient) {
    kvtest::TempDir dir;
    const std::string text = "<p:invoice>/pid:4711\n<p:name>M\xc3\xbcller</p:name>\n</p:patient>\n";
    const std::string der = EncryptToDer(dir, text);
    // Encrypt puts a MIME header in front and drops what stands before the first "/pid:", here the
    // eleven characters of "<p:invoice>". The decrypted content has CRLF line ends, hence the
    // conversion.
    const std::string expected =
        "Content-Type: application/octet-stream\r\n\r\n" + kvtest::ToCrlf(text.substr(text.find("/pid:")));
    for (const auto& who : kRecipients) {
        SCOPED_TRACE(who);
        std::string out;
        ASSERT_EQ(RunCommand("openssl smime -decrypt -inform DER -in " + ShellQuote(der) +
                             " -recip " + ShellQuote(CertPath(who)) + " -inkey " +
                             ShellQuote(KeyPath(who)) + " 2>/dev/null",
                             &out),
                  0);
        EXPECT_EQ(out, expected);
    }
    // The counter-check: a key outside the recipient list must not open the block, or the
    // successes above would prove little.
    EXPECT_NE(RunCommand("openssl smime -decrypt -inform DER -in " + ShellQuote(der) + " -recip " +
                         ShellQuote(CertPath("other")) + " -inkey " +
                         ShellQuote(KeyPath("other")) + " >/dev/null 2>&1"),
              0);
}

// One recipient info per certificate. RecipientInfos is a SET OF, which DER
// writes sorted by encoding: the envelope's order does not follow the list.
TEST(SMIMECryptoInterop, EnvelopeIsEnvelopedDataWithTripleDesForEveryRecipient) {
    std::vector<std::string> orders[2];
    int i = 0;
    for (const auto& list : {kRecipients, std::vector<std::string>(kRecipients.rbegin(),
                                                                   kRecipients.rend())}) {
        kvtest::TempDir dir;
        const std::string der = EncryptToDer(dir, "structure check", list);
        std::string printed;
        ASSERT_EQ(
            RunCommand("openssl cms -cmsout -print -inform DER -in " + ShellQuote(der), &printed), 0);
        EXPECT_NE(printed.find("contentType: pkcs7-envelopedData"), std::string::npos) << printed;
        const size_t cea = printed.find("contentEncryptionAlgorithm:");
        ASSERT_NE(cea, std::string::npos) << printed;
        // Recipient infos print their own algorithm lines earlier in the envelope. Starting behind
        // the 27 characters of "contentEncryptionAlgorithm:" finds the content cipher and not a
        // recipient's rsaEncryption.
        const size_t cipher = printed.find("algorithm: ", cea + 27);
        ASSERT_NE(cipher, std::string::npos) << printed;
        EXPECT_EQ(printed.compare(cipher, 23, "algorithm: des-ede3-cbc"), 0) << printed;
        size_t transports = 0;
        for (size_t at = printed.find("algorithm: rsaEncryption"); at != std::string::npos;
             at = printed.find("algorithm: rsaEncryption", at + 1))
            ++transports;
        EXPECT_EQ(transports, kRecipients.size());
        orders[i] = PrintedRecipients(printed);
        // Names are compared as sorted copies, while orders[i] keeps the printed order for the
        // check after the loop.
        std::vector<std::string> sorted = orders[i], expected = kRecipients;
        std::sort(sorted.begin(), sorted.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected) << printed;
        ++i;
    }
    // Holds although each run encrypts with fresh random values: issuer and serial number come
    // before the encrypted key in a recipient info, so they settle the sort.
    EXPECT_EQ(orders[0], orders[1]);
}

// Blocks that openssl made, in our transfer form, open with Decrypt.
TEST(SMIMECryptoInterop, OpensslBlockOpensWithDecrypt) {
    // The expected texts show what Decrypt takes away: a header or XML declaration up to the blank
    // line, and the line ends. Content without a header keeps its first line, so "/pid:12345" and
    // "zeile zwei" come back joined.
    struct Case {
        const char* what;
        std::string content;
        std::string expected;
    } cases[] = {
        {"our header", "Content-Type: application/octet-stream\n\n<a>eins</a>\n<b>zwei</b>\n",
         "<a>eins</a><b>zwei</b>"},
        {"XML declaration and blank line", "<?xml version=\"1.0\"?>\n\n<doc>inhalt</doc>\n",
         "<doc>inhalt</doc>"},
        {"no header", "/pid:12345\nzeile zwei\n", "/pid:12345zeile zwei"},
        {"one long base64 line", std::string(6000, 'A') + "\n", std::string(6000, 'A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::TempDir dir;
        kvtest::WriteFile(dir.file("content.txt"), c.content);
        ASSERT_EQ(RunCommand("openssl smime -encrypt -des3 -outform DER -in " +
                             ShellQuote(dir.file("content.txt")) + " -out " +
                             ShellQuote(dir.file("peer.der")) + " " +
                             ShellQuote(CertPath("tc1-main")) + " " +
                             ShellQuote(CertPath("tc2-main"))),
                  0);
        std::string block;
        // Turns the DER file into base64 text broken into lines, the form in which Decrypt expects
        // a block.
        ASSERT_EQ(RunCommand("openssl base64 -in " + ShellQuote(dir.file("peer.der")), &block), 0);
        for (const char* who : {"tc1-main", "tc2-main"}) {
            SCOPED_TRACE(who);
            std::string result = "untouched";
            SMIMECrypto().Decrypt(ReadFile(KeyPath(who)), ReadFile(CertPath(who)), block, result);
            EXPECT_EQ(result, c.expected);
        }
        // This key and certificate belong together, but the block was made for tc1-main and
        // tc2-main only, so the failure is about the recipient and not about a mismatched pair.
        std::string result = "untouched";
        EXPECT_THROW(SMIMECrypto().Decrypt(ReadFile(KeyPath("tc1-backup")),
                                           ReadFile(CertPath("tc1-backup")), block, result),
                     dorvel::kolvan::Pkcs7WrongCertificateException);
    }
}
