// Encryption of the nodes that the fixture's encryption stylesheet encrypts
// (the treatment and the services of each fixture invoice, serialised as the
// extension function serialises them, after the stylesheets before it), and of
// a 100 KB node, for the two recipients of centre 1 and the one of centre 2:
//   Model:        what the extension function does per call - the credential
//                 cache's certificates (parsed once, checked at each use), then
//                 SMIMECrypto::Encrypt;
//   PemEachCall:  SMIMECrypto::Encrypt of the PEM texts, parsed at every call
//                 (how every call encrypted before the certificates were kept);
//   Direct:       the same envelope, DER and base64 made by direct OpenSSL calls
//                 with certificates parsed once.
// Model/Direct is the model's overhead; PemEachCall/Direct what it was.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "bench/BenchFixtures.h"
#include "model/Config.h"
#include "model/CredentialCache.h"
#include "model/SMIMECrypto.h"
#include "model/XmlDoc.h"
#include "model/XsltFunction.h"

using namespace dorvel::kolvan;

namespace {

const std::vector<std::vector<std::string>> kCentres = {{"tc2-main"}, {"tc1-main", "tc1-backup"}};
const char* const kInvoices[] = {"valid-v4.xml", "valid-v4-storno.xml", "valid-v4-latin1.xml",
                                 "valid-v5.xml"};

// The serialisation of every treatment and services element of the document,
// as the extension function makes it.
void CollectNodes(xmlDocPtr doc, xmlNodePtr node, std::set<std::string>& nodes) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        const std::string name = reinterpret_cast<const char*>(node->name);
        if ((name == "treatment" || name == "services") && node->parent &&
            xmlStrEqual(node->parent->name, BAD_CAST "body")) {
            xmlBufferPtr buffer = xmlBufferCreate();
            if (xmlNodeDump(buffer, doc, node, 2, 1) > 0)
                nodes.insert(std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                                         static_cast<size_t>(xmlBufferLength(buffer))));
            xmlBufferFree(buffer);
        }
        CollectNodes(doc, node->children, nodes);
    }
}

struct Setup {
    std::vector<std::string> nodes;  // by size, the fixture nodes then 100 KB
    std::vector<std::shared_ptr<CredentialCache>> caches;
    std::vector<std::vector<std::string>> pems;
    std::vector<STACK_OF(X509)*> stacks;

    Setup() {
        // The nodes as the encryption stylesheet meets them: after the rule's
        // stylesheets before it.
        XsltFunction::Register();
        auto config = std::make_shared<Config>();
        kvbench::LoadFixtureConfig(config);
        std::set<std::string> found;
        for (const char* invoice : kInvoices) {
            auto doc = std::make_shared<XmlDoc>(kvbench::Read(std::string("invoices/") + invoice));
            const RulePtr rule = config->FindRule(kvbench::Read(std::string("invoices/") + invoice));
            if (!rule) continue;
            for (const auto& transformer : rule->get_transformers()) {
                if (transformer->get_name() == "tc-encrypt.xsl") break;
                transformer->set_params({{"rcpt", "tc1-main, tc1-backup"}, {"filename", invoice}});
                if (XmlDocPtr next = transformer->Apply(doc)) doc = next;
            }
            CollectNodes(doc->get_doc(), xmlDocGetRootElement(doc->get_doc()), found);
        }
        nodes.assign(found.begin(), found.end());
        std::sort(nodes.begin(), nodes.end(),
                  [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
        std::string large = "<invoice:services xmlns:invoice=\"urn:x\">\n";
        for (int i = 0; large.size() < 100 * 1024; ++i)
            large += "  <invoice:record record_id=\"" + std::to_string(i) +
                     "\" code=\"00.0020\" quantity=\"1\">Konsultation, jede weiteren 5 Min.</invoice:record>\n";
        nodes.push_back(large + "</invoice:services>");

        for (const auto& centre : kCentres) {
            CredentialCache::CredentialList list;
            std::vector<std::string> texts;
            STACK_OF(X509)* stack = sk_X509_new_null();
            for (const std::string& name : centre) {
                const std::string pem = kvbench::Read("certs/" + name + ".crt");
                list.emplace_back(pem, "");
                texts.push_back(pem);
                BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
                sk_X509_push(stack, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
                BIO_free(bio);
            }
            auto cache = std::make_shared<CredentialCache>();
            cache->set_credential_list(list);
            caches.push_back(cache);
            pems.push_back(texts);
            stacks.push_back(stack);
        }
    }
};

Setup& Get() {
    static Setup setup;
    return setup;
}

void Label(benchmark::State& state) {
    const Setup& s = Get();
    state.SetLabel(std::to_string(s.nodes[state.range(0)].size()) + " B, " +
                   std::to_string(kCentres[state.range(1)].size()) + " recipient(s)");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.nodes[state.range(0)].size()));
}

void BM_Encrypt_Model(benchmark::State& state) {
    Setup& s = Get();
    const std::string& node = s.nodes[state.range(0)];
    const CredentialCache& cache = *s.caches[state.range(1)];
    SMIMECrypto crypto;
    std::string block;
    for (auto _ : state) {
        crypto.Encrypt(cache.EncryptionCertificates(), node, block);
        benchmark::DoNotOptimize(block.data());
    }
    Label(state);
}

void BM_Encrypt_PemEachCall(benchmark::State& state) {
    Setup& s = Get();
    const std::string& node = s.nodes[state.range(0)];
    const std::vector<std::string>& pems = s.pems[state.range(1)];
    SMIMECrypto crypto;
    std::string block;
    for (auto _ : state) {
        crypto.Encrypt(pems, node, block);
        benchmark::DoNotOptimize(block.data());
    }
    Label(state);
}

void BM_Encrypt_Direct(benchmark::State& state) {
    Setup& s = Get();
    const std::string& node = s.nodes[state.range(0)];
    STACK_OF(X509)* stack = s.stacks[state.range(1)];
    const size_t pid = node.find("/pid:");
    std::string block;
    for (auto _ : state) {
        const std::string content = "Content-Type: application/octet-stream\n\n" +
                                    (pid == std::string::npos ? node : node.substr(pid));
        BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        PKCS7* p7 = PKCS7_encrypt(stack, in, EVP_des_ede3_cbc(), 0);
        unsigned char* der = nullptr;
        const int length = i2d_PKCS7(p7, &der);
        block.resize(static_cast<size_t>(EVP_ENCODE_LENGTH(length)) + 1);
        EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
        int written = 0, tail = 0;
        EVP_EncodeInit(ctx);
        EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(block.data()), &written, der, length);
        EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(block.data()) + written, &tail);
        block.resize(static_cast<size_t>(written + tail));
        benchmark::DoNotOptimize(block.data());
        EVP_ENCODE_CTX_free(ctx);
        OPENSSL_free(der);
        PKCS7_free(p7);
        BIO_free(in);
    }
    Label(state);
}

}  // namespace

// The node sizes are known only once the fixture's stylesheets ran: the
// benchmarks are registered then.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Setup& s = Get();
    const std::pair<const char*, void (*)(benchmark::State&)> roads[] = {
        {"BM_Encrypt_Model", BM_Encrypt_Model},
        {"BM_Encrypt_PemEachCall", BM_Encrypt_PemEachCall},
        {"BM_Encrypt_Direct", BM_Encrypt_Direct}};
    for (const auto& [name, road] : roads)
        for (int node = 0; node < static_cast<int>(s.nodes.size()); ++node)
            for (int centre = 0; centre < static_cast<int>(kCentres.size()); ++centre)
                benchmark::RegisterBenchmark(name, road)->Args({node, centre})->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
