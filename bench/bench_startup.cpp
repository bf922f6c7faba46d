// Start-up of the engine's core to a ready core with the fixture Trust Center
// configuration (options read and written back, folders, diagnostic log, step
// semaphore, local configuration parsed and validated, message tables, trust
// centre, duplicate log; no HIN client is asked), beside the bare libxml2 parse
// and schema validation of the same configuration document.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include "bench/BenchFixtures.h"
#include "engine/Kolvan.h"
#include "foundation/Path.h"

namespace {

// A temporary user: HOME and the XDG folders below one folder, the fixture's
// kolvan.xml and kolvan.xsd in a resource folder.
class BenchUser {
public:
    BenchUser() {
        char templ[] = "/tmp/kvbench.XXXXXX";
        root_ = mkdtemp(templ);
        for (const char* sub : {"/config", "/data", "/Documents", "/resources"})
            mkdir((root_ + sub).c_str(), 0755);
        setenv("HOME", root_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (root_ + "/Documents").c_str(), 1);
        setenv("LANGUAGE", "de_CH", 1);
        for (const char* name : {"kolvan.xml", "kolvan.xsd"}) {
            const std::string text = kvbench::Read(name);
            FILE* f = std::fopen((root_ + "/resources/" + name).c_str(), "wb");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        dorvel::kolvan::testing::SetResourceFolder(dorvel::common::Path(root_ + "/resources/", true));
    }
    ~BenchUser() { std::system(("rm -rf '" + root_ + "'").c_str()); }

private:
    std::string root_;
};

void BM_CoreStartUp(benchmark::State& state) {
    BenchUser user;
    for (auto _ : state) {
        dorvel::kolvan::testing::ForgetInstance();
        auto core = dorvel::kolvan::Kolvan::Instance();
        benchmark::DoNotOptimize(core.get());
    }
}
BENCHMARK(BM_CoreStartUp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain reference: parse the configuration document and its schema and
// validate the one against the other with libxml2 alone.
void BM_Libxml2ParseAndValidate(benchmark::State& state) {
    const std::string xml = kvbench::Read("kolvan.xml");
    const std::string xsd = kvbench::Read("kolvan.xsd");
    xmlInitParser();
    for (auto _ : state) {
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewMemParserCtxt(xsd.data(), int(xsd.size()));
        xmlSchemaPtr schema = xmlSchemaParse(parser);
        xmlSchemaValidCtxtPtr valid = xmlSchemaNewValidCtxt(schema);
        xmlDocPtr doc = xmlReadMemory(xml.data(), int(xml.size()), "kolvan.xml", nullptr, XML_PARSE_NONET);
        const int result = xmlSchemaValidateDoc(valid, doc);
        benchmark::DoNotOptimize(result);
        xmlFreeDoc(doc);
        xmlSchemaFreeValidCtxt(valid);
        xmlSchemaFree(schema);
        xmlSchemaFreeParserCtxt(parser);
    }
}
BENCHMARK(BM_Libxml2ParseAndValidate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
