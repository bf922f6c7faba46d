/*
 * Checks how SMIMECrypto encrypts, decrypts and fails, mostly within the process and with fixture
 * certificates and keys read as text. Blocks are made by EncryptFor and handed to Decrypt with a
 * chosen key and certificate; plain failures go through ExpectRuntimeFailure, which tells the
 * general exception from the wrong-certificate one. Output strings are usually preset to
 * "untouched", so a call that fails or finds too little payload can be seen to leave them alone.
 * The last test feeds CleanDecrypt directly through string streams, which pins the header and
 * line-end rules without any encryption. Two tests also capture the log, to check what it says
 * about a locked key and that it holds no payload or key text.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "model/SMIMECrypto.h"
#include "tests/support/ProcessGuards.h"
#include "tests/support/TestSupport.h"

using dorvel::common::RuntimeException;
using dorvel::kolvan::Pkcs7WrongCertificateException;
using dorvel::kolvan::SMIMECrypto;

namespace {

std::string Cert(const std::string& name) {
    return kvtest::ReadFile(kvtest::FixturePath("trustcenter/certs/" + name + ".crt"));
}
std::string Key(const std::string& name) {
    return kvtest::ReadFile(kvtest::FixturePath("trustcenter/certs/" + name + ".key"));
}

// Makes one block that each named recipient can open with its own key. An exception from Encrypt
// is not caught here and fails the calling test.
std::string EncryptFor(const std::vector<std::string>& recipients, const std::string& text) {
    std::vector<std::string> certs;
    for (const auto& r : recipients) certs.push_back(Cert(r));
    std::string block;
    SMIMECrypto().Encrypt(certs, text, block);
    return block;
}

// Runs fn, expects exactly a RuntimeException (not a member below it) with message.
template <class Fn>
void ExpectRuntimeFailure(Fn fn, const std::string& message) {
    // The handler for the wrong-certificate exception must stand first: it derives from
    // RuntimeException, so the general handler would otherwise take it and hide the difference.
    // Exceptions of other types pass through to gtest, which reports them as failures.
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Pkcs7WrongCertificateException& e) {
        ADD_FAILURE() << "wrong-certificate exception: " << e.Message();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.Message(), message);
        EXPECT_EQ(e.Code(), 0);
    }
}

}  // namespace

// What comes back is the payload from the first "/pid:" on, with its line ends
// removed; short results leave the output alone.
TEST(SMIMECrypto, RoundTripPayloads) {
    const std::string longLine(10000, 'Q');
    // Two rows bracket the minimum length: "abcdef" comes back, while "abcde" is one character
    // short and leaves the output as it was. Only the first "/pid:" counts, so "abc/pid:4711;name"
    // loses three characters and "/pid:4711;/pid:8" loses none.
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"no /pid: - whole text", "<Patient>Muster</Patient>", "<Patient>Muster</Patient>"},
        {"three characters before /pid:", "abc/pid:4711;name", "/pid:4711;name"},
        {"begins with /pid:", "/pid:4711;/pid:8", "/pid:4711;/pid:8"},
        {"two lines joined directly", "first line\nsecond line\n", "first linesecond line"},
        {"six characters", "abcdef", "abcdef"},
        {"five characters: unchanged", "abcde", "untouched"},
        {"a single line of 10000 characters", longLine + "\nend\n", longLine + "end"},
        {"UTF-8 passes as bytes", "Z\xc3\xbcrich M\xc3\xbcller", "Z\xc3\xbcrich M\xc3\xbcller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string block = EncryptFor({"tc1-main", "tc1-backup", "tc2-main"}, c.text);
        for (const char* who : {"tc1-main", "tc1-backup", "tc2-main"}) {
            SCOPED_TRACE(who);
            // Set anew for each recipient, so a payload left by the previous one cannot make this
            // comparison pass.
            std::string result = "untouched";
            SMIMECrypto().Decrypt(Key(who), Cert(who), block, result);
            EXPECT_EQ(result, c.expected);
        }
    }
}

TEST(SMIMECrypto, BlockIsBase64InLinesOf64) {
    // 3000 bytes need at least 4000 base64 characters, enough for many full lines, so the length
    // check below covers more than the last line.
    const std::string block = EncryptFor({"tc1-main"}, std::string(3000, 'x'));
    ASSERT_FALSE(block.empty());
    ASSERT_EQ(block.back(), '\n');
    std::istringstream in(block);
    std::vector<std::string> lines;
    // getline removes only the line feed. A carriage return would stay in the line and fail both
    // the length and the alphabet check.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GT(lines.size(), 2u);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        // Every line but the last must be full. The last may be shorter, yet its length stays a
        // multiple of four because base64 writes three bytes as four characters and pads the rest
        // with "=".
        if (i + 1 < lines.size())
            EXPECT_EQ(lines[i].size(), 64u);
        else
            EXPECT_TRUE(!lines[i].empty() && lines[i].size() <= 64u && lines[i].size() % 4 == 0);
        EXPECT_EQ(lines[i].find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
    }
}

TEST(SMIMECrypto, EncryptFailures) {
    const std::string tc1 = Cert("tc1-main");
    // The length 7 in the second row keeps the bytes behind the NUL in the string; without it the
    // row would merely repeat the empty text. Both fail alike, so the text counts only up to its
    // first NUL. In the row with two certificates the first is good, which shows that one bad
    // entry fails the whole call.
    struct Case {
        const char* what;
        std::vector<std::string> certs;
        std::string text;
        const char* message;
    } cases[] = {
        {"empty text", {tc1}, "", "SMIMECrypto::Encrypt: openssl BIO_puts failed"},
        {"text empty before its NUL", {tc1}, std::string("\0/pid:1", 7),
         "SMIMECrypto::Encrypt: openssl BIO_puts failed"},
        {"no certificate", {}, "text", "SMIMECrypto::Encrypt: no certificate available"},
        {"one empty entry", {""}, "text",
         "SMIMECrypto::Encrypt: openssl BIO_puts certificate X509 failed"},
        {"entry that is no PEM certificate", {tc1, "not a certificate"}, "text",
         "SMIMECrypto::Encrypt: openssl PEM_read_bio_X509 failed"},
        {"a private key instead of a certificate", {Key("tc1-main")}, "text",
         "SMIMECrypto::Encrypt: openssl PEM_read_bio_X509 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string result = "untouched";
        ExpectRuntimeFailure([&] { SMIMECrypto().Encrypt(c.certs, c.text, result); }, c.message);
        // A failed Encrypt must not leave a partial block in the caller's string.
        EXPECT_EQ(result, "untouched");
    }
}

TEST(SMIMECrypto, DecryptFailures) {
    // Key, certificate and block fit together, so each row below spoils one argument and the
    // failure can be put down to it.
    const std::string block = EncryptFor({"tc1-main"}, "some payload");
    const std::string key = Key("tc1-main");
    const std::string cert = Cert("tc1-main");
    // The first four rows spoil a credential, the last four the data. An unreadable key and an
    // unreadable certificate give the same message, so callers cannot tell them apart by it. Half
    // a block fails at d2i_PKCS7 because the text ends before the structure does. The bracketed
    // messages are compared literally, like the others.
    struct Case {
        const char* what;
        std::string key, cert, data;
        const char* message;
    } cases[] = {
        {"empty key", "", cert, block, "SMIMECrypto::Decrypt: openssl BIO_puts failed"},
        {"empty certificate", key, "", block, "SMIMECrypto::Decrypt: openssl BIO_puts failed"},
        {"key is no PEM key", "not a key", cert, block,
         "SMIMECrypto::Decrypt: openssl no key or cert"},
        {"certificate is no PEM certificate", key, key, block,
         "SMIMECrypto::Decrypt: openssl no key or cert"},
        {"data is no base64", key, cert, "*** not base64 ***",
         "[SMIMECrypto::Decrypt][openssl d2i_PKCS7 failed]"},
        {"empty data", key, cert, "", "[SMIMECrypto::Decrypt][openssl d2i_PKCS7 failed]"},
        {"base64 of no DER", key, cert, "aGVsbG8gd29ybGQ=\n",
         "[SMIMECrypto::Decrypt][openssl d2i_PKCS7 failed]"},
        {"truncated block", key, cert, block.substr(0, block.size() / 2),
         "[SMIMECrypto::Decrypt][openssl d2i_PKCS7 failed]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string result = "untouched";
        ExpectRuntimeFailure([&] { SMIMECrypto().Decrypt(c.key, c.cert, c.data, result); },
                             c.message);
        EXPECT_EQ(result, "untouched");
    }
}

TEST(SMIMECrypto, WrongCredentialRaisesWrongCertificate) {
    const std::string block = EncryptFor({"tc1-main", "tc1-backup"}, "for centre one only");
    // In the first row key and certificate match, but the block has no entry for them. In the
    // second the certificate is a recipient and the key belongs to someone else. Both are readable
    // PEM, so the failure comes from PKCS7_decrypt and not from the earlier credential check.
    struct Case {
        const char* what;
        const char* key;
        const char* cert;
    } cases[] = {
        {"block not made for this recipient", "other", "other"},
        {"key does not belong to the certificate", "other", "tc1-main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string result = "untouched";
        try {
            SMIMECrypto().Decrypt(Key(c.key), Cert(c.cert), block, result);
            ADD_FAILURE() << "no exception";
        } catch (const Pkcs7WrongCertificateException& e) {
            EXPECT_STREQ(e.Name(), "Pkcs7 wrong certificate exception");
            // rfind with start position 0 can match only at the very beginning, so this is a
            // prefix test.
            EXPECT_EQ(e.DisplayText().rfind(
                          "Pkcs7 wrong certificate exception: openssl PKCS7_decrypt failed: ", 0),
                      0u)
                << e.DisplayText();
            // The message must be longer than its fixed part, which means that some detail follows
            // the colon.
            EXPECT_GT(e.Message().size(), std::string("openssl PKCS7_decrypt failed: ").size());
            EXPECT_EQ(e.Code(), 0);
            // Callers that know only the family base still catch it.
            EXPECT_THROW(e.Rethrow(), RuntimeException);
        }
        EXPECT_EQ(result, "untouched");
    }
}

// A protected key fails at once; it never waits for a password.
TEST(SMIMECrypto, PasswordProtectedKeyFailsWithoutPrompt) {
    kvtest::TempDir dir;
    const std::string plain = kvtest::FixturePath("trustcenter/certs/tc1-main.key");
    const std::string locked = dir.file("locked.key");
    // Makes the locked key from the plain fixture at run time. Input comes from /dev/null so that
    // openssl cannot wait at a terminal.
    ASSERT_EQ(kvtest::RunCommand("openssl pkey -in " + kvtest::ShellQuote(plain) +
                                 " -aes256 -passout pass:secret -out " +
                                 kvtest::ShellQuote(locked) + " </dev/null"),
              0);
    // Made for the same key pair as the locked file, so the password is the one thing that keeps
    // Decrypt from succeeding.
    const std::string block = EncryptFor({"tc1-main"}, "a payload for the locked key");

    dorvel::log::StringLogger sink;
    std::string result = "untouched";
    {
        // The guard ends with this block while sink, declared outside it, lives on and can be read
        // afterwards.
        kvtest::ScopedLogSink capture(&sink);
        ExpectRuntimeFailure(
            [&] { SMIMECrypto().Decrypt(kvtest::ReadFile(locked), Cert("tc1-main"), block, result); },
            "SMIMECrypto::Decrypt: openssl no key or cert");
    }
    EXPECT_EQ(result, "untouched");
    // The exception carries the same message as for an unreadable key; the password is named only
    // in the log.
    EXPECT_NE(sink.getString().find("protected by a password"), std::string::npos)
        << sink.getString();
}

TEST(SMIMECrypto, NeverLogsPayloadOrKeys) {
    dorvel::log::StringLogger sink;
    const std::string secret = "/pid:SECRET-PERSON-4711";
    std::string block, result;
    {
        kvtest::ScopedLogSink capture(&sink);
        block = EncryptFor({"tc1-main"}, secret);
        SMIMECrypto().Decrypt(Key("tc1-main"), Cert("tc1-main"), block, result);
        // The wrong credential covers the failing path as well. It reuses result on purpose of the
        // check below, which then also shows that a failed call keeps the earlier payload.
        EXPECT_THROW(SMIMECrypto().Decrypt(Key("other"), Cert("other"), block, result),
                     Pkcs7WrongCertificateException);
    }
    EXPECT_EQ(result, secret);
    const std::string log = sink.getString();
    // Searches for a part of the secret, so a log line that quoted the payload without its "/pid:"
    // would still be found.
    EXPECT_EQ(log.find("SECRET-PERSON"), std::string::npos);
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
    // 40 characters lie within the first base64 line of 64, so no line break can get in the way of
    // the search.
    EXPECT_EQ(log.find(block.substr(0, 40)), std::string::npos);
}

// Decrypted content in, payload out: header rules, line ends, and the count.
TEST(SMIMECrypto, CleanDecrypt) {
    const std::string longLine(5000, 'L');
    // A header starts with "Content-Type" or an XML declaration and ends at the first line of at
    // most two characters, which is dropped too: after "Content-Type: a", the line "ab" ends it
    // and "abc" does not. In later lines a single CR at the end vanishes, while several become
    // line feeds, so "x\ry\rz\r" gives three lines. The flag turns false below six characters of
    // payload.
    struct Case {
        const char* what;
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"header to the first short line", "Content-Type: text/plain\r\n\r\nabc\r\ndefg\r\n", true,
         "abcdefg"},
        {"header of several lines", "Content-Type: a\r\nX-Other: b\r\n\r\npayload\r\n", true,
         "payload"},
        {"header ends at a line of two characters", "Content-Type: a\nab\n<x>12</x>\n", true,
         "<x>12</x>"},
        {"a line of three characters is still header", "Content-Type: a\nabc\nX-More: b\n\npayload\n",
         true, "payload"},
        {"no header: the first line counts", "first\nsecond\n", true, "firstsecond"},
        {"first line cut at its CR", "ab\rcdefgh\nijklmn\n", true, "abijklmn"},
        {"last line without line feed", "Content-Type: a\n\nabcdef", true, "abcdef"},
        {"a lone CR at the end is dropped", "x\nabcdef\r\n", true, "xabcdef"},
        {"several CRs become line feeds", "first\nx\ry\rz\r\n", true, "firstx\ny\nz\n"},
        {"XML declaration is a header", "<?xml version=\"1.0\"?>\n\n<a>text</a>\n", true,
         "<a>text</a>"},
        {"XML declaration, no short line: nothing", "<?xml version=\"1.0\"?>\n<a>text</a>\n",
         false, ""},
        {"leading blank removed, then declaration", " <?xml version=\"1.0\"?>\n\n<b>body</b>\n",
         true, "<b>body</b>"},
        {"leading blank before invoice: loses only the blank", " invoice: 12345\n", true,
         "invoice: 12345"},
        {"blank behind the first invoice: removed", "the invoice: 12345\n", true,
         "the invoice:12345"},
        {"five characters are too few", "Content-Type: a\n\nabcde\n", false, "abcde"},
        {"empty input", "", false, ""},
        {"header only", "Content-Type: a\n\n", false, ""},
        {"lines longer than 4096 characters stay whole", "Content-Type: a\n\n" + longLine +
                                                              "\r\ntail\r\n",
         true, longLine + "tail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.in);
        std::ostringstream out;
        EXPECT_EQ(SMIMECrypto().CleanDecrypt(in, out), c.ok);
        // The output is compared for false results too: with five characters the stream still
        // receives "abcde". It is the return value, not an empty stream, that reports too little
        // payload.
        EXPECT_EQ(out.str(), c.out);
    }
}
