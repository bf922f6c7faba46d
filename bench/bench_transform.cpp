// One invoice through the stylesheets that pseudonymise its persons and encrypt
// its treatment and services for the recipients of centre 1 (two certificates),
// and through the rule's whole transformer chain, per invoice.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <libxml/parser.h>

#include "model/Config.h"
#include "model/ConfigParser.h"
#include "model/CredentialCache.h"
#include "model/DocumentLoader.h"
#include "model/Rule.h"
#include "model/XmlDoc.h"
#include "model/XsltFunction.h"

using namespace dorvel::kolvan;

namespace {

const std::string kFixture = std::string(KOLVAN_FIXTURES_DIR) + "/trustcenter/";

std::string Read(const std::string& relative) {
    std::ifstream in(kFixture + relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// <certs>/<name>.crt, as the certificate loader over HTTP reads it.
class CertLoader : public FileDocumentLoader {
public:
    CertLoader() : FileDocumentLoader(kFixture + "certs") {}
    std::string LoadDocument(const std::string& name) override {
        return FileDocumentLoader::LoadDocument(name + ".crt");
    }
};

// The fixture's version 4 invoice with 40 service records: a busy consultation.
std::string MakeInvoice() {
    const std::string base = Read("invoices/valid-v4.xml");
    const size_t at = base.find("</invoice:services>");
    std::string records;
    for (int i = 4; i <= 40; ++i)
        records += "        <invoice:record record_id=\"" + std::to_string(i) +
                   "\" code=\"00.0020\" quantity=\"1\" unit=\"9.78\" amount=\"9.78\" "
                   "date=\"2024-02-01\">Konsultation, jede weiteren 5 Min.</invoice:record>\n";
    return base.substr(0, at) + records + base.substr(at);
}

struct Setup {
    std::shared_ptr<Config> config = std::make_shared<Config>();
    RulePtr rule;
    XslDocPtr pseudonym;
    XslDocPtr encrypt;
    XmlDocPtr invoice;

    Setup() {
        xmlInitParser();
        XsltFunction::Register();  // before the stylesheets are compiled
        ConfigXmlParser().Parse(Read("kolvan.xml"), config);
        std::map<std::string, std::string> documents;
        for (const char* name : {"invoice_v4.xsd", "invoice_v4_types.xsd", "invoice_v5.xsd", "kv_types.xsd"})
            documents[name] = Read(std::string("schemas/") + name);
        for (const char* name : {"tc-common.xsl", "tc-request-v4.xsl", "tc-request-v5.xsl", "tc-stamp.xsl",
                                 "tc-keys-v4.xsl", "tc-keys-v5.xsl", "tc-pseudonym.xsl", "tc-encrypt.xsl"})
            documents[name] = Read(std::string("transformers/") + name);
        RefDocumentLoader::Init(config);
        auto loader = std::make_shared<FileMapDocumentLoader>(documents);
        config->ReloadDocumentCache(loader, loader);
        config->set_current_center_by_id(1);
        auto cache = std::make_shared<CredentialCache>(config, std::make_shared<CertLoader>(), nullptr);
        cache->Load(true);
        config->set_credential_cache(cache);
        XsltFunction::set_config(config);

        rule = config->get_rules()[1];
        pseudonym = config->GetXslFromCache("tc-pseudonym.xsl");
        encrypt = config->GetXslFromCache("tc-encrypt.xsl");
        invoice = std::make_shared<XmlDoc>(MakeInvoice());
    }
};

Setup& Get() {
    static Setup setup;
    return setup;
}

void BM_PseudonymiseAndEncrypt(benchmark::State& state) {
    auto& s = Get();
    for (auto _ : state) {
        XmlDocPtr doc = s.pseudonym->Transform(s.invoice);
        if (doc) doc = s.encrypt->Transform(doc);
        if (!doc) state.SkipWithError("failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RuleChainWithSerialisation(benchmark::State& state) {
    auto& s = Get();
    const std::string text = s.invoice->ToString();
    for (auto _ : state) {
        XmlDocPtr doc = std::make_shared<XmlDoc>(text);
        for (const auto& transformer : s.rule->get_transformers()) {
            doc = transformer->Apply(doc);
            if (!doc) break;
        }
        if (!doc) {
            state.SkipWithError("failed");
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
