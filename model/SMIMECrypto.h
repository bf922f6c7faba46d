// S/MIME envelope of the encrypted invoice parts: PKCS#7 enveloped-data with
// triple DES for every recipient certificate, DER in base64 lines of 64 characters.
#pragma once

#include <ctime>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/Exception.h"

// OpenSSL's certificate (X509).
struct x509_st;

namespace dorvel {
namespace kolvan {

// The block was not encrypted for the given certificate, the key does not belong
// to it, or the block is damaged.
DORVEL_DECLARE_EXCEPTION(Pkcs7WrongCertificateException, ::dorvel::common::RuntimeException)

// A recipient's certificate, parsed once and then shared by every encryption
// for that recipient, on any thread: nothing in it changes after parsing.
class RecipientCertificate {
public:
    // Parses the PEM text up to its first NUL. Throws RuntimeException
    // "SMIMECrypto::Encrypt: openssl PEM_read_bio_X509 failed" when it holds no
    // certificate.
    explicit RecipientCertificate(const std::string& pem);
    ~RecipientCertificate();
    RecipientCertificate(const RecipientCertificate&) = delete;
    RecipientCertificate& operator=(const RecipientCertificate&) = delete;

    // Why the certificate must not be used for encryption at the time `now`:
    // outside its validity dates, a key usage (where the certificate states one)
    // without key encipherment, or an RSA key shorter than 2048 bits. Empty when
    // it may be used. Only the dates are compared here; the rest was found when
    // the certificate was parsed.
    std::string Refusal(std::time_t now) const;
    // The subject's common name (the whole subject when it has none).
    const std::string& Subject() const { return subject_; }
    ::x509_st* get() const { return cert_; }

private:
    ::x509_st* cert_ = nullptr;
    std::time_t not_before_ = 0;
    std::time_t not_after_ = 0;
    std::string unusable_;  // the key usage's or the key's refusal
    std::string subject_;
};

using RecipientCertificatePtr = std::shared_ptr<const RecipientCertificate>;

class SMIMECrypto {
public:
    // Performs the process-wide OpenSSL set-up on first construction.
    SMIMECrypto();

    // Envelopes the text from its first "/pid:" on (the whole text without one),
    // behind the header "Content-Type: application/octet-stream\n\n", for every
    // certificate of recipients, in list order. A certificate that Refusal
    // refuses now fails it ("SMIMECrypto::Encrypt: certificate of <subject>
    // refused: <reason>"). result is replaced on success and unchanged when
    // RuntimeException is thrown.
    void Encrypt(const std::vector<RecipientCertificatePtr>& recipients, const std::string& text,
                 std::string& result);
    // The same for PEM certificates, each parsed for this call.
    void Encrypt(const std::vector<std::string>& certificates, const std::string& text,
                 std::string& result);

    // Opens a block made by Encrypt with one recipient's PEM key and certificate.
    // result receives the payload without header and line ends; it is left as it
    // was when the payload has 5 characters or fewer. Throws
    // Pkcs7WrongCertificateException when the block does not open with this
    // credential, RuntimeException for unreadable input.
    void Decrypt(const std::string& key, const std::string& certificate, const std::string& data,
                 std::string& result);

    // Writes the decrypted content of in to out without its header and without
    // line ends; true when more than 5 characters were written and out is good.
    bool CleanDecrypt(std::istream& in, std::ostream& out);
};

}  // namespace kolvan
}  // namespace dorvel
