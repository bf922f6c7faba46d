// Encryption of a 100 KB node for 1 and 3 recipients: SMIMECrypto::Encrypt
// (PEM parsing, envelope, DER, base64) beside a bare PKCS7_encrypt over the same
// content with certificates parsed once.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/SMIMECrypto.h"

namespace {

const char* const kRecipients[] = {"tc1-main", "tc1-backup", "tc2-main"};

std::string ReadCert(const std::string& name) {
    std::ifstream in(std::string(KOLVAN_FIXTURES_DIR) + "/trustcenter/certs/" + name + ".crt");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Certs(int count) {
    std::vector<std::string> certs;
    for (int i = 0; i < count; ++i) certs.push_back(ReadCert(kRecipients[i]));
    return certs;
}

// About 100 KB of serialised patient node, lines of ~80 characters.
const std::string& Node() {
    static const std::string node = [] {
        std::string s = "<invoice:patient xmlns:invoice=\"urn:x\">/pid:4711\n";
        for (int i = 0; s.size() < 100 * 1024; ++i)
            s += "  <invoice:line nr=\"" + std::to_string(i) +
                 "\">Leistung Tarif 001 Position mit etwas Text dazu</invoice:line>\n";
        s += "</invoice:patient>\n";
        return s;
    }();
    return node;
}

void BM_SMIMECryptoEncrypt(benchmark::State& state) {
    const auto certs = Certs(static_cast<int>(state.range(0)));
    dorvel::kolvan::SMIMECrypto crypto;
    std::string block;
    for (auto _ : state) {
        crypto.Encrypt(certs, Node(), block);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Node().size()));
}

void BM_DirectPKCS7Encrypt(benchmark::State& state) {
    STACK_OF(X509)* stack = sk_X509_new_null();
    for (const auto& pem : Certs(static_cast<int>(state.range(0)))) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        sk_X509_push(stack, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
    }
    const std::string content =
        "Content-Type: application/octet-stream\n\n" + Node().substr(Node().find("/pid:"));
    for (auto _ : state) {
        BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        PKCS7* p7 = PKCS7_encrypt(stack, in, EVP_des_ede3_cbc(), 0);
        benchmark::DoNotOptimize(p7);
        PKCS7_free(p7);
        BIO_free(in);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Node().size()));
    sk_X509_pop_free(stack, X509_free);
}

}  // namespace

BENCHMARK(BM_SMIMECryptoEncrypt)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectPKCS7Encrypt)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
