/*
 * Seals text into a base64 PKCS#7 envelope for several recipient certificates and opens such an
 * envelope with one key and certificate. A certificate is parsed once, its lasting defects are
 * recorded, and each encryption then compares only its dates with the clock. Encrypting runs from
 * header and payload through PKCS7_encrypt and DER to base64; decrypting runs the same path
 * backwards and ends in CleanDecrypt, which strips what encrypting added. OpenSSL objects sit in
 * owning handles, so an exception at any step releases them.
 */
#include "model/SMIMECrypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string_view>

#include "foundation/Handles.h"
#include "foundation/Log.h"

namespace dorvel {
namespace kolvan {

DORVEL_IMPLEMENT_EXCEPTION(Pkcs7WrongCertificateException, ::dorvel::common::RuntimeException,
                           "Pkcs7 wrong certificate exception")

namespace {

using common::RuntimeException;

// The empty line at its end matters: CleanDecrypt knows the header by "Content-Type" and drops
// lines up to the first one shorter than 3 characters. Change the two together.
const char kHeader[] = "Content-Type: application/octet-stream\n\n";

using BioPtr = common::BioHandle;
using X509Ptr = common::X509Handle;
using X509StackPtr = common::X509StackHandle;
using KeyPtr = common::EvpPkeyHandle;
using Pkcs7Ptr = common::Pkcs7Handle;
using DerPtr = common::OpenSslBytesHandle;
using EncodeCtxPtr = common::EvpEncodeCtxHandle;

// Keys and certificates come from files and downloads: a protected one must fail
// at once, never wait for a password on a terminal. The flag tells that a
// password was asked for.
int NoPassword(char*, int, int, void* asked) {
    if (asked != nullptr) *static_cast<bool*>(asked) = true;
    return -1;
}

// Empties this thread's OpenSSL error queue before throwing, so that a later call does not report
// a stale entry as its own reason.
[[noreturn]] void Fail(const char* message) {
    ERR_clear_error();
    throw RuntimeException(message, 0);
}

// A memory BIO holding text up to its first NUL; nullptr-free or throws.
BioPtr MemoryBioWith(const std::string& text, const char* newFailed, const char* putsFailed) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) Fail(newFailed);
    // An empty text writes no bytes and therefore fails here too.
    if (BIO_puts(bio.get(), text.c_str()) < 1) Fail(putsFailed);
    return bio;
}

// Base64 as OpenSSL's EVP encoder writes it: 64 characters and "\n" per line,
// the last line ended by "\n" too.
std::string EncodeBase64(const unsigned char* data, int length) {
    EncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    if (!ctx) Fail("SMIMECrypto::Encrypt: openssl EVP_ENCODE_CTX_new failed");
    // The size covers the line ends and the NUL that EVP_EncodeFinal may write behind the text.
    std::string out(static_cast<size_t>(EVP_ENCODE_LENGTH(length)) + 1, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int tail = 0;
    EVP_EncodeInit(ctx.get());
    if (EVP_EncodeUpdate(ctx.get(), buffer, &written, data, length) != 1)
        Fail("SMIMECrypto::Encrypt: openssl EVP_EncodeUpdate failed");
    EVP_EncodeFinal(ctx.get(), buffer + written, &tail);
    // Cuts the spare room off. For 100 bytes, the update writes two full lines (130 characters)
    // and the final call 9 more for the 4 bytes left over, 139 in all.
    out.resize(static_cast<size_t>(written) + static_cast<size_t>(tail));
    return out;
}

// The decoder's status is not checked: what it cannot decode fails as DER later.
std::string DecodeBase64(const std::string& data) {
    const size_t size = std::strlen(data.c_str());
    // The decoder takes an int length. Longer input yields an empty string, which Decrypt then
    // rejects as DER.
    if (size > static_cast<size_t>(INT_MAX) - 4) return std::string();
    EncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    if (!ctx) Fail("SMIMECrypto::Decrypt: openssl EVP_ENCODE_CTX_new failed");
    // Four characters decode to at most three bytes, so the input size is room enough.
    std::string out(size + 4, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int tail = 0;
    EVP_DecodeInit(ctx.get());
    EVP_DecodeUpdate(ctx.get(), buffer, &written,
                     reinterpret_cast<const unsigned char*>(data.c_str()), static_cast<int>(size));
    // A negative count would move the write position before the buffer and wrap in the resize
    // below.
    if (written < 0) written = 0;
    EVP_DecodeFinal(ctx.get(), buffer + written, &tail);
    if (tail < 0) tail = 0;
    out.resize(static_cast<size_t>(written) + static_cast<size_t>(tail));
    return out;
}

// getline removes only "\n", so a line that ended in CRLF still carries its "\r".
void CutAtFirstCr(std::string& line) {
    const size_t cr = line.find('\r');
    if (cr != std::string::npos) line.erase(cr);
}

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void InitOpenSsl() {
    // A local static is initialized exactly once even when several threads arrive together; later
    // calls find it done.
    static const bool openssl_init_s_ = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr);
        return true;
    }();
    (void)openssl_init_s_;
}

// Applied to RSA keys only; other key types are not measured.
constexpr int kMinRsaBits = 2048;

// Seconds since the epoch of an ASN.1 time; false when it cannot be read.
bool EpochOf(const ASN1_TIME* time, std::time_t& out) {
    struct tm tm {};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return false;
    // The fields are in GMT, so timegm is needed: mktime would shift them by the process time
    // zone.
    out = timegm(&tm);
    return true;
}

// Time 0 gives "1970-01-01 00:00:00 UTC". A time that cannot be formatted is given as its plain
// number of seconds.
std::string UtcText(std::time_t t) {
    struct tm tm {};
    char text[32];
    if (!gmtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return std::to_string(static_cast<long long>(t));
    return text;
}

// Used in refusal messages. The buffer limits a common name to 255 bytes; a missing or empty one
// falls back to the whole subject on one line.
std::string SubjectName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    char text[256] = {};
    if (name && X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text) > 0) return text;
    if (!name) return std::string();
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_ONELINE) < 0) return std::string();
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed on return.
    return size > 0 && data ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

// ---------------------------------------------------------------- RecipientCertificate

RecipientCertificate::RecipientCertificate(const std::string& pem) {
    // A certificate may be parsed before any SMIMECrypto exists, so the set-up is requested here
    // as well.
    InitOpenSsl();
    BioPtr bio = MemoryBioWith(pem, "SMIMECrypto::Encrypt: openssl BIO_puts certificate X509 failed",
                               "SMIMECrypto::Encrypt: openssl BIO_puts certificate X509 failed");
    // Reads the first certificate in the text; others behind it are ignored.
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    if (!cert) Fail("SMIMECrypto::Encrypt: openssl PEM_read_bio_X509 failed");
    subject_ = SubjectName(cert.get());
    // Unreadable dates count as outside them.
    if (!EpochOf(X509_get0_notBefore(cert.get()), not_before_) ||
        !EpochOf(X509_get0_notAfter(cert.get()), not_after_))
        unusable_ = "its validity dates cannot be read";
    // Reading the extensions here also fills OpenSSL's cache of them, so that
    // threads sharing the certificate only read it.
    const uint32_t flags = X509_get_extension_flags(cert.get());
    // The first defect found is kept, hence the test for an empty unusable_ in each check. A
    // certificate without the key usage extension lacks the flag and passes.
    if (unusable_.empty() && (flags & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(cert.get()) & KU_KEY_ENCIPHERMENT) == 0)
        unusable_ = "its key usage does not allow key encipherment";
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (unusable_.empty() && !key) unusable_ = "its public key cannot be read";
    // A 1024-bit key gives "its RSA key has 1024 bits, fewer than 2048".
    if (unusable_.empty() && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
        EVP_PKEY_get_bits(key) < kMinRsaBits)
        unusable_ = "its RSA key has " + std::to_string(EVP_PKEY_get_bits(key)) +
                    " bits, fewer than " + std::to_string(kMinRsaBits);
    ERR_clear_error();
    // Ownership moves last: the destructor does not run when a constructor throws, so until here
    // the handle must be the one to free the certificate.
    cert_ = cert.release();
}

// Gives up this object's reference only; a recipient stack in Encrypt holds its own.
RecipientCertificate::~RecipientCertificate() { X509_free(cert_); }

// The recorded defect goes first, because the date fields may still be 0 when the dates were
// unreadable. Both limits are inclusive: a time equal to either one passes.
std::string RecipientCertificate::Refusal(std::time_t now) const {
    if (!unusable_.empty()) return unusable_;
    if (now < not_before_) return "the certificate is not valid before " + UtcText(not_before_);
    if (now > not_after_) return "the certificate expired on " + UtcText(not_after_);
    return std::string();
}

// ---------------------------------------------------------------- SMIMECrypto

SMIMECrypto::SMIMECrypto() { InitOpenSsl(); }

// Parses the whole list before encrypting anything, so one unreadable certificate fails the call.
void SMIMECrypto::Encrypt(const std::vector<std::string>& certificates, const std::string& text,
                          std::string& result) {
    std::vector<RecipientCertificatePtr> recipients;
    recipients.reserve(certificates.size());
    for (const std::string& pem : certificates)
        recipients.push_back(std::make_shared<const RecipientCertificate>(pem));
    Encrypt(recipients, text, result);
}

void SMIMECrypto::Encrypt(const std::vector<RecipientCertificatePtr>& recipients,
                          const std::string& text, std::string& result) {
    // The text ends at its first NUL, as everything handed to OpenSSL does.
    const std::string_view whole(text.c_str());
    // The mark itself stays in the payload: "abc/pid:7" becomes "/pid:7".
    const size_t pid = whole.find("/pid:");
    const std::string payload(pid == std::string_view::npos ? whole : whole.substr(pid));

    BioPtr content(BIO_new(BIO_s_mem()));
    if (!content) Fail("SMIMECrypto::Encrypt: openssl BIO_new failed");
    BIO_puts(content.get(), kHeader);
    // An empty payload ends here, since nothing is written.
    if (BIO_puts(content.get(), payload.c_str()) < 1)
        Fail("SMIMECrypto::Encrypt: openssl BIO_puts failed");

    X509StackPtr stack(sk_X509_new_null());
    if (!stack) Fail("SMIMECrypto::Encrypt: openssl sk_X509_new_null failed");
    // Read once, so that all recipients are judged at the same moment.
    const std::time_t now = std::time(nullptr);
    for (const RecipientCertificatePtr& recipient : recipients) {
        if (!recipient || !recipient->get()) Fail("SMIMECrypto::Encrypt: no certificate available");
        const std::string refusal = recipient->Refusal(now);
        if (!refusal.empty())
            throw RuntimeException("SMIMECrypto::Encrypt: certificate of " + recipient->Subject() +
                                       " refused: " + refusal,
                                   0);
        // The stack holds a reference of its own.
        if (X509_up_ref(recipient->get()) != 1) Fail("SMIMECrypto::Encrypt: openssl X509_up_ref failed");
        // Holds the extra reference until the push has succeeded; if the push fails, the handle
        // gives it back.
        X509Ptr cert(recipient->get());
        if (sk_X509_push(stack.get(), cert.get()) < 1)
            Fail("SMIMECrypto::Encrypt: openssl sk_X509_push failed");
        cert.release();  // owned by the stack now
    }
    // Catches an empty recipient list, which would otherwise make an envelope that nobody can
    // open.
    if (sk_X509_num(stack.get()) < 1) Fail("SMIMECrypto::Encrypt: no certificate available");

    // With flags 0, OpenSSL turns line ends into CRLF and adds no header of its own. Hence kHeader
    // above and the handling of "\r" in CleanDecrypt.
    Pkcs7Ptr p7(PKCS7_encrypt(stack.get(), content.get(), EVP_des_ede3_cbc(), 0));
    if (!p7) Fail("SMIMECrypto::Encrypt: openssl PKCS7_encrypt failed");

    unsigned char* derRaw = nullptr;
    // Given a null pointer, i2d_PKCS7 allocates the buffer itself; the handle below frees it.
    const int derLength = i2d_PKCS7(p7.get(), &derRaw);
    DerPtr der(derRaw);
    if (derLength <= 0 || !der) Fail("SMIMECrypto::Encrypt: openssl i2d_PKCS7 failed");

    std::string block = EncodeBase64(der.get(), derLength);
    result.swap(block);
}

void SMIMECrypto::Decrypt(const std::string& key, const std::string& certificate,
                          const std::string& data, std::string& result) {
    KeyPtr pkey;
    {
        BioPtr bio = MemoryBioWith(key, "SMIMECrypto::Decrypt: openssl BIO_new failed",
                                   "SMIMECrypto::Decrypt: openssl BIO_puts failed");
        bool asked = false;
        pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, &asked));
        // Only explains the cause in the log; the missing key is then reported by the common check
        // below.
        if (!pkey && asked)
            KV_WARN << "[SMIMECrypto::Decrypt][the private key is protected by a password; "
                       "keys are read without one]";
    }
    X509Ptr cert;
    {
        BioPtr bio = MemoryBioWith(certificate, "SMIMECrypto::Decrypt: openssl BIO_new failed",
                                   "SMIMECrypto::Decrypt: openssl BIO_puts failed");
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    }
    if (!pkey || !cert) Fail("SMIMECrypto::Decrypt: openssl no key or cert");

    Pkcs7Ptr p7;
    {
        const std::string der = DecodeBase64(data);
        // d2i_PKCS7 advances the pointer it is given, so it gets a separate cursor.
        const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
        p7.reset(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
    }
    if (!p7) Fail("[SMIMECrypto::Decrypt][openssl d2i_PKCS7 failed]");

    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) Fail("SMIMECrypto::Decrypt: openssl BIO_new failed");
    // ERR_get_error returns the oldest entry, so the queue must be empty for the reason to come
    // from this decryption.
    ERR_clear_error();
    if (PKCS7_decrypt(p7.get(), pkey.get(), cert.get(), out.get(), 0) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        ERR_clear_error();
        throw Pkcs7WrongCertificateException(std::string("openssl PKCS7_decrypt failed: ") + reason,
                                             0);
    }

    std::string content;
    char piece[4096];
    int got;
    // BIO_read returns 0 or less once the BIO is drained. Pieces are appended by length, so NUL
    // bytes survive.
    while ((got = BIO_read(out.get(), piece, sizeof piece)) > 0)
        content.append(piece, static_cast<size_t>(got));

    std::istringstream in(content);
    std::ostringstream cleaned;
    if (CleanDecrypt(in, cleaned)) result = cleaned.str();
}

// The first line decides: "Content-Type", or "<?" once a leading space is removed, starts a header
// to be skipped; anything else is already payload.
bool SMIMECrypto::CleanDecrypt(std::istream& in, std::ostream& out) {
    size_t count = 0;
    std::string line;

    const bool firstRead = static_cast<bool>(std::getline(in, line));
    CutAtFirstCr(line);
    bool header = StartsWith(line, "Content-Type");
    if (!header) {
        if (!line.empty() && line[0] == ' ') {
            line.erase(0, 1);
        } else {
            const size_t at = line.find("invoice: ");
            // Removes the blank after the colon: "invoice: 5" becomes "invoice:5".
            if (at != std::string::npos) line.erase(at + 8, 1);
        }
        header = StartsWith(line, "<?");
    }

    if (header) {
        // Drop the header up to and including its first short line.
        while (std::getline(in, line)) {
            // An empty CRLF line arrives as "\r"; the cut makes it empty, so it ends the header.
            // Without any short line the input is used up and nothing is written.
            CutAtFirstCr(line);
            if (line.size() < 3) break;
        }
    } else if (!firstRead) {
        // Resets the failure state, so the caller gets the stream back without error flags.
        in.clear();
        return false;
    } else {
        out << line;
        count += line.size();
    }

    while (!in.fail()) {
        if (!std::getline(in, line)) {
            in.clear();
            break;
        }
        const size_t cr = line.find('\r');
        if (cr != std::string::npos) {
            // A "\r" only at the end is dropped. If one stands earlier, every "\r" in the line
            // becomes "\n": "ab\r" gives "ab", but "a\rb\r" gives "a\nb\n".
            if (cr + 1 == line.size()) {
                line.pop_back();
            } else {
                for (char& c : line)
                    if (c == '\r') c = '\n';
            }
        }
        // No separator is written: the lines "ab" and "cd" come out as "abcd".
        out << line;
        count += line.size();
    }
    return count > 5 && !out.bad();
}

}  // namespace kolvan
}  // namespace dorvel
