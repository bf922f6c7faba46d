// One invoice through the stylesheets that pseudonymise its persons and encrypt
// its treatment and services for the recipients of centre 1 (two certificates),
// and through the rule's whole transformer chain, per invoice.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <libxml/parser.h>

#include "bench/BenchFixtures.h"
#include "model/Config.h"
#include "model/ConfigParser.h"
#include "model/CredentialCache.h"
#include "model/DocumentLoader.h"
#include "model/Rule.h"
#include "model/XmlDoc.h"
#include "model/XsltFunction.h"

using namespace dorvel::kolvan;

namespace {

// <certs>/<name>.crt, as the certificate loader over HTTP reads it.
class CertLoader : public FileDocumentLoader {
public:
    CertLoader() : FileDocumentLoader(kvbench::kFixture + "certs") {}
    std::string LoadDocument(const std::string& name) override {
        return FileDocumentLoader::LoadDocument(name + ".crt");
    }
};

// Everything both benchmarks share, prepared in the order the later steps rely on: the config is
// filled, centre 1 chosen, the credential cache attached, and only then are the rule and the two
// stylesheets taken from that config.
struct Setup {
    std::shared_ptr<Config> config = std::make_shared<Config>();
    RulePtr rule;
    XslDocPtr pseudonym;
    XslDocPtr encrypt;
    XmlDocPtr invoice;

    Setup() {
        xmlInitParser();
        XsltFunction::Register();  // before the stylesheets are compiled
        kvbench::LoadFixtureConfig(config);
        config->set_current_center_by_id(1);
        auto cache = std::make_shared<CredentialCache>(config, std::make_shared<CertLoader>(), nullptr);
        cache->Load(true);
        config->set_credential_cache(cache);
        XsltFunction::set_config(config);

        // Index 1 is the second rule, so the fixture config must hold at least two; the chain
        // benchmark walks this rule's transformers.
        rule = config->get_rules()[1];
        pseudonym = config->GetXslFromCache("tc-pseudonym.xsl");
        encrypt = config->GetXslFromCache("tc-encrypt.xsl");
        invoice = std::make_shared<XmlDoc>(kvbench::MakeInvoice(SIZE_MAX, 40));  // 40 records: a busy consultation
    }
};

// The static is built on the first call, which each benchmark makes before its timed loop, so the
// set-up cost stays out of the measurements.
Setup& Get() {
    static Setup setup;
    return setup;
}

void BM_PseudonymiseAndEncrypt(benchmark::State& state) {
    auto& s = Get();
    for (auto _ : state) {
        XmlDocPtr doc = s.pseudonym->Transform(s.invoice);
        // Skipped when the first stylesheet gave nothing, so the one check below covers both
        // stages.
        if (doc) doc = s.encrypt->Transform(doc);
        if (!doc) state.SkipWithError("failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RuleChainWithSerialisation(benchmark::State& state) {
    auto& s = Get();
    // Taken before the loop: writing out the input is not timed, while parsing it and writing the
    // result are.
    const std::string text = s.invoice->ToString();
    for (auto _ : state) {
        XmlDocPtr doc = std::make_shared<XmlDoc>(text);
        // Each transformer receives the document its predecessor returned, and a null result ends
        // the chain early.
        for (const auto& transformer : s.rule->get_transformers()) {
            doc = transformer->Apply(doc);
            if (!doc) break;
        }
        if (!doc) {
            state.SkipWithError("failed");
            // Leaves the loop before the null document would be dereferenced below.
            break;
        }
        benchmark::DoNotOptimize(doc->ToString());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PseudonymiseAndEncrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleChainWithSerialisation)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
