// Rule selection, schema validation and transformation of large invoices through
// the model's classes, each beside the same work done by direct libxml2, libxslt
// and regex calls, so that the overhead of the model shows as a ratio.
#include <benchmark/benchmark.h>

#include <regex.h>

#include <map>
#include <string>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xsltutils.h>

#include "bench/BenchFixtures.h"
#include "model/Config.h"
#include "model/ConfigParser.h"
#include "model/DocumentLoader.h"
#include "model/Rule.h"
#include "model/XmlDoc.h"

using namespace dorvel::kolvan;

using kvbench::MakeInvoice;

namespace {

// The fixture configuration with its documents loaded, built once.
struct Setup {
    std::shared_ptr<Config> config = std::make_shared<Config>();
    // Keyed by the size in bytes that the benchmarks receive as their argument. Lookups use
    // operator[], which would quietly insert an empty entry for a size not built in the
    // constructor.
    std::map<size_t, std::string> texts;
    std::map<size_t, XmlDocPtr> docs;
    RulePtr rule;
    regex_t expressions[2];

    // The configuration has to be loaded before its rules are read, and it must hold at least two:
    // rule 1 serves validation and transformation, rules 0 and 1 supply the expressions for direct
    // selection.
    Setup() {
        xmlInitParser();
        kvbench::LoadFixtureConfig(config);
        rule = config->get_rules()[1];
        for (int i = 0; i < 2; ++i)
            regcomp(&expressions[i],
                    config->get_rules()[i]->get_rule_regex()->get_regex_expression().c_str(),
                    REG_EXTENDED | REG_ICASE);
        // 1,048,576 and 10,485,760 bytes. Each document is parsed here once, so no benchmark's
        // time includes parsing.
        for (size_t size : {size_t(1) << 20, size_t(10) << 20}) {
            texts[size] = MakeInvoice(size);
            docs[size] = std::make_shared<XmlDoc>(texts[size]);
        }
    }
};

// Built on the first call. Every benchmark calls this ahead of its loop, which keeps the loading
// out of the measured time.
Setup& Get() {
    static Setup setup;
    return setup;
}

ParamMap Params() {
    // The apostrophe in the file name makes the value unusable as a simply single-quoted XPath
    // string, so the parameters must be passed as plain text, as xsltQuoteUserParams does in the
    // direct version.
    return {{"libVersion", "1.0.0"}, {"machineID", "bench-machine"}, {"rcpt", "tc1-main, tc1-backup"},
            {"filename", "it's a large invoice.xml"}, {"ruleName", "kv-invoice-4.0"}};
}

void BM_Select_Model(benchmark::State& state) {
    auto& s = Get();
    const std::string& text = s.texts[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(s.config->FindRule(text));
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_Select_Direct(benchmark::State& state) {
    auto& s = Get();
    const std::string& text = s.texts[state.range(0)];
    for (auto _ : state) {
        regmatch_t matches[10];
        int found = -1;
        // Rules are tried in order and the first match ends the search: if expression 0 matches,
        // expression 1 is never run. With no match, found stays -1 after both have scanned the
        // text.
        for (int i = 0; i < 2 && found < 0; ++i)
            if (regexec(&s.expressions[i], text.c_str(), 10, matches, 0) == 0) found = i;
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_Validate_Model(benchmark::State& state) {
    auto& s = Get();
    const XmlDocPtr& doc = s.docs[state.range(0)];
    const ValidatorPtr& validator = s.rule->get_validators()[0];
    for (auto _ : state)
        if (!validator->Apply(doc)) state.SkipWithError("invalid");
}

void BM_Validate_Direct(benchmark::State& state) {
    auto& s = Get();
    xmlDocPtr doc = s.docs[state.range(0)]->get_doc();
    xmlSchemaPtr schema = s.rule->get_validators()[0]->get_document()->get_doc();
    for (auto _ : state) {
        // A new validation context for each pass, while the compiled schema is borrowed from the
        // model's validator and must not be freed here.
        xmlSchemaValidCtxtPtr ctxt = xmlSchemaNewValidCtxt(schema);
        xmlSchemaSetValidStructuredErrors(ctxt, nullptr, nullptr);
        // Zero means valid; a positive code for an invalid document and -1 for an internal error
        // both count as failure.
        if (xmlSchemaValidateDoc(ctxt, doc) != 0) state.SkipWithError("invalid");
        xmlSchemaFreeValidCtxt(ctxt);
    }
}

void BM_Transform_Model(benchmark::State& state) {
    auto& s = Get();
    const XmlDocPtr& doc = s.docs[state.range(0)];
    const TransformerPtr& transformer = s.rule->get_transformers()[1];  // tc-stamp.xsl
    // Set once, outside the timed loop, whereas the direct version builds its parameter array anew
    // in every pass.
    transformer->set_params(Params());
    for (auto _ : state)
        if (!transformer->Apply(doc)) state.SkipWithError("failed");
}

void BM_Transform_Direct(benchmark::State& state) {
    auto& s = Get();
    xmlDocPtr doc = s.docs[state.range(0)]->get_doc();
    xsltStylesheetPtr style = s.rule->get_transformers()[1]->get_document()->get_doc();
    const ParamMap params = Params();
    for (auto _ : state) {
        // Holds only borrowed pointers to the names and values, so params must outlive the
        // transformation.
        std::vector<const char*> array;
        for (const auto& [name, value] : params) {
            array.push_back(name.c_str());
            array.push_back(value);
        }
        // libxslt reads name and value pairs up to a null name. The five parameters give ten
        // pointers, and the two nulls make twelve.
        array.push_back(nullptr);
        array.push_back(nullptr);
        xsltTransformContextPtr ctxt = xsltNewTransformContext(style, doc);
        // Stores the values in this context as literal strings, not XPath expressions, so it must
        // come before the transformation and the same context must be passed to it.
        xsltQuoteUserParams(ctxt, array.data());
        xmlDocPtr result = xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, ctxt);
        if (!result) state.SkipWithError("failed");
        xsltFreeTransformContext(ctxt);
        xmlFreeDoc(result);
    }
}

}  // namespace

// Both arguments must be sizes that Setup has built, since they serve as keys into its maps. A
// further size has to be added in both places.
#define SIZES ->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Select_Model) SIZES;
BENCHMARK(BM_Select_Direct) SIZES;
BENCHMARK(BM_Validate_Model) SIZES;
BENCHMARK(BM_Validate_Direct) SIZES;
BENCHMARK(BM_Transform_Model) SIZES;
BENCHMARK(BM_Transform_Direct) SIZES;

BENCHMARK_MAIN();
