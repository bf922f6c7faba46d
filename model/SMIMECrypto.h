// S/MIME envelope of the encrypted invoice parts: PKCS#7 enveloped-data with
// triple DES for every recipient certificate, DER in base64 lines of 64 characters.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/Exception.h"

namespace dorvel {
namespace kolvan {

// The block was not encrypted for the given certificate, the key does not belong
// to it, or the block is damaged.
DORVEL_DECLARE_EXCEPTION(Pkcs7WrongCertificateException, ::dorvel::common::RuntimeException)

class SMIMECrypto {
public:
    // Performs the process-wide OpenSSL set-up on first construction.
    SMIMECrypto();

    // Envelopes the text from its first "/pid:" on (the whole text without one),
    // behind the header "Content-Type: application/octet-stream\n\n", for every
    // PEM certificate of certificates, in list order. result is replaced on
    // success and unchanged when RuntimeException is thrown.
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
