// Hostile input against plain work on the same text, in one program:
//  - selection expressions of up to 1 KB built to be costly (nested and counted
//    repetitions, alternations, chains of .*, empty loops), each compiled and
//    matched by the model's RuleRegex over a 200 KB invoice, beside a literal
//    search (memmem) of the same text: counters "vs_memmem" (the ratio),
//    "ms" and "peak_MiB" (the most heap the compilation and match held);
//  - documents shaped to be costly (200,000 attributes on one element, and a
//    1 MB invoice of elements with as many attributes as the bound allows)
//    through XmlDoc, beside libxml2's plain parse of a normal 1 MB invoice:
//    counters "vs_plain_parse" and "peak_MiB_per_MB" (libxml2's heap).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "bench/BenchFixtures.h"
#include "model/Rule.h"
#include "model/XmlBounds.h"
#include "model/XmlDoc.h"

using namespace dorvel::kolvan;

// Heap in use and its peak, for the peak_MiB counters (RE2 allocates
// through operator new).
namespace {
size_t g_current = 0;
size_t g_peak = 0;
}  // namespace

// The blocks come from malloc, with their size in front.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    auto* block = static_cast<size_t*>(std::malloc(size + 16));
    if (!block) throw std::bad_alloc();
    block[0] = size;
    g_current += size;
    if (g_current > g_peak) g_peak = g_current;
    return block + 2;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    auto* block = static_cast<size_t*>(p) - 2;
    g_current -= block[0];
    std::free(block);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

// libxml2's heap likewise, for the documents' peak_MiB_per_MB.
namespace {
size_t g_xml_current = 0;
size_t g_xml_peak = 0;

void* XmlMalloc(size_t size) {
    auto* block = static_cast<size_t*>(std::malloc(size + 16));
    if (!block) return nullptr;
    block[0] = size;
    g_xml_current += size;
    g_xml_peak = std::max(g_xml_peak, g_xml_current);
    return block + 2;
}
void XmlFree(void* p) {
    if (!p) return;
    auto* block = static_cast<size_t*>(p) - 2;
    g_xml_current -= block[0];
    std::free(block);
}
void* XmlRealloc(void* p, size_t size) {
    if (!p) return XmlMalloc(size);
    auto* block = static_cast<size_t*>(p) - 2;
    const size_t old = block[0];
    auto* grown = static_cast<size_t*>(std::realloc(block, size + 16));
    if (!grown) return nullptr;
    grown[0] = size;
    g_xml_current = g_xml_current - old + size;
    g_xml_peak = std::max(g_xml_peak, g_xml_current);
    return grown + 2;
}
char* XmlStrdup(const char* text) {
    const size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(XmlMalloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}
}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

std::string Repeat(const std::string& part, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += part;
    return text;
}

const std::vector<std::string>& Expressions() {
    static const std::vector<std::string> expressions = {
        "(((a?){,30}){,30}){,30}",                // glibc's regcomp overflowed its stack
        "(.*)~",                                  // glibc: 70 s over 200 KB
        "(.*)(.*)(.*)(.*)(.*)~",
        "((a{1,100}){1,100}){1,100}",
        "((a?){0,15}){0,15}~",
        "((.?){0,10}){0,10}~",
        "(.{1,10}){10}~",
        "(x+x+)+y",
        "(a|aa)*b~",
        "(.*a){20}~",
        "((((((((((.*)*)*)*)*)*)*)*)*)*)*~",
        "(()*)*(|a)*~",
        "[0-9a-f].{240}~",
        "(1|2|3|4|5).{240}~",
        "(.*<){100}~",
        Repeat(".*", 400) + "~",                             // 801 bytes
        "(" + Repeat("[a-z]+|", 145) + "x)~",                // 1 KB of alternatives
        Repeat("(a|b|c|d|e|f|g|h|i|j)", 45) + "~",           // 946 bytes
        Repeat("(.)", 80) + "~",
        "(.?){1000}~",                                       // refused: program too large
        std::string(1000, 'a') + "~",                        // refused: program too large
    };
    return expressions;
}

const std::string& Text() {
    static const std::string text = kvbench::MakeInvoice(200 * 1000);
    return text;
}

// Milliseconds per literal search of the text, the best of a few.
double LiteralMs() {
    static const double ms = [] {
        double best = 1e9;
        for (int round = 0; round < 50; ++round) {
            const auto start = Clock::now();
            for (int i = 0; i < 20; ++i)
                benchmark::DoNotOptimize(memmem(Text().data(), Text().size(), "~Q", 2));
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count() / 20);
        }
        return best;
    }();
    return ms;
}

void BM_Expression(benchmark::State& state) {
    const std::string& expression = Expressions()[size_t(state.range(0))];
    const std::string& text = Text();
    LiteralMs();
    double total = 0;
    size_t peak = 0;
    bool refused = false;
    for (auto _ : state) {
        const size_t before = g_current;
        g_peak = g_current;
        const auto start = Clock::now();
        RuleRegex regex(expression);
        refused = regex.Refused();
        benchmark::DoNotOptimize(refused || regex.IsValid(text));
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        peak = std::max(peak, g_peak - before);
    }
    const double ms = total / double(state.iterations());
    state.SetLabel(std::string(refused ? "refused " : "") + expression.substr(0, 40) +
                   (expression.size() > 40 ? "... (" + std::to_string(expression.size()) + " bytes)" : ""));
    state.counters["ms"] = ms;
    state.counters["vs_memmem"] = ms / LiteralMs();
    state.counters["peak_MiB"] = double(peak) / double(1 << 20);
}

void BM_Literal(benchmark::State& state) {
    const std::string& text = Text();
    for (auto _ : state) benchmark::DoNotOptimize(memmem(text.data(), text.size(), "~Q", 2));
}

// Documents.

std::string WithAttributes(std::string invoice, size_t count) {
    std::string attributes;
    for (size_t i = 0; i < count; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
    return invoice.insert(invoice.find("<invoice:body") + 13, attributes);
}

// A 1 MB invoice whose records carry as many attributes as the bound allows.
std::string BusyInvoice() {
    std::string records;
    std::string attributes;
    for (size_t i = 0; i < XmlBounds::kMaxAttributes; ++i) attributes += " a" + std::to_string(i) + "=\"1\"";
    std::string invoice = kvbench::Read("invoices/valid-v4.xml");
    const size_t at = invoice.find("</invoice:services>");
    while (invoice.size() + records.size() < (1 << 20)) records += "<invoice:extra" + attributes + "/>\n";
    return invoice.insert(at, records);
}

struct Documents {
    std::string normal = kvbench::MakeInvoice(1 << 20);
    std::string many = WithAttributes(kvbench::Read("invoices/valid-v4.xml"), 200000);
    std::string busy = BusyInvoice();
    double plain_ms = 0;  // libxml2's parse of the normal invoice

    Documents() {
        xmlInitParser();
        double best = 1e9;
        for (int round = 0; round < 10; ++round) {
            const auto start = Clock::now();
            xmlFreeDoc(xmlReadMemory(normal.data(), int(normal.size()), nullptr, nullptr, XML_PARSE_NONET));
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        plain_ms = best;
    }
};

Documents& Docs() {
    static Documents documents;
    return documents;
}

void Parse(benchmark::State& state, const std::string& text, bool expectDocument) {
    const Documents& d = Docs();
    double total = 0;
    size_t peak = 0;
    for (auto _ : state) {
        const size_t before = g_xml_current;
        g_xml_peak = g_xml_current;
        const auto start = Clock::now();
        {
            XmlDoc doc(text);
            if ((doc.get_doc() != nullptr) != expectDocument) state.SkipWithError("unexpected result");
        }
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        peak = std::max(peak, g_xml_peak - before);
    }
    const double ms = total / double(state.iterations());
    state.counters["peak_MiB_per_MB"] = double(peak) / double(1 << 20) / (double(text.size()) / 1e6);
    state.counters["MB"] = double(text.size()) / 1e6;
    state.counters["ms"] = ms;
    state.counters["vs_plain_parse"] = ms / d.plain_ms;
}

void BM_Parse_Plain1MB_Direct(benchmark::State& state) {
    const std::string& text = Docs().normal;
    for (auto _ : state)
        xmlFreeDoc(xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr, XML_PARSE_NONET));
    state.counters["ms_reference"] = Docs().plain_ms;
}
void BM_Parse_Plain1MB_Model(benchmark::State& state) { Parse(state, Docs().normal, true); }
void BM_Parse_200000Attributes_Model(benchmark::State& state) { Parse(state, Docs().many, false); }
void BM_Parse_1MBAtTheAttributeBound_Model(benchmark::State& state) { Parse(state, Docs().busy, true); }
void BM_PreScan_Plain1MB(benchmark::State& state) {
    const std::string& text = Docs().normal;
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(XmlParseRefusal(text));
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    state.counters["vs_plain_parse"] = total / double(state.iterations()) / Docs().plain_ms;
}

}  // namespace

BENCHMARK(BM_Literal);
BENCHMARK(BM_Expression)->DenseRange(0, 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Plain1MB_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Plain1MB_Model)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreScan_Plain1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_200000Attributes_Model)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_1MBAtTheAttributeBound_Model)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Before libxml2 allocates anything.
    xmlMemSetup(XmlFree, XmlMalloc, XmlRealloc, XmlStrdup);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
