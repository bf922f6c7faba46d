// The engine's read, validation and transform steps over a batch of fixture
// invoices on local files, beside the same work done with direct libxml2 and
// libxslt calls (the extension functions doing the PKCS#7 encryption in both):
// time per invoice at 1,000 and 10,000 invoices, and the peak memory, which
// must not grow with the batch (the engine holds one invoice at a time).
//
// The configuration is downloaded once from the stand-ins before anything is
// timed; the timed runs use no network: an in-process security client stands
// in for the HIN client and the certificates come from files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <regex.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>

#include "bench/BenchFixtures.h"
#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/DurableFile.h"
#include "engine/Kolvan.h"
#include "model/Config.h"
#include "model/CredentialCache.h"
#include "model/DocumentLoader.h"
#include "model/Rule.h"
#include "model/XmlDoc.h"
#include "tests/support/StandinEngine.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"

using namespace dorvel::kolvan;
using dorvel::common::Path;

namespace {

namespace fs = std::filesystem;

// The HIN client's answers without a HIN client.
class LocalSecurityClient : public SecurityClient {
public:
    // Load, Start and the checks for URL, running state and connection all answer true at once,
    // and the client keeps no state, so Unload and AbortStart have nothing to undo.
    bool Load() override { return true; }
    void Unload() override {}
    std::string GetVersion() const override { return "local"; }
    std::vector<std::string> GetLogins() const override { return {"kvtest1"}; }
    uint16_t GetProxyPort() const override { return 1; }
    std::string GetProxyHost() const override { return "127.0.0.1"; }
    bool Start(const std::string&) override { return true; }
    void AbortStart() override {}
    bool IsUrlSecure(std::string) const override { return true; }
    bool IsRunning(unsigned int) override { return true; }
    bool HasConnection() const override { return true; }
};

// Serves certificates from the fixture's certs folder. The suffix is added here, so a request for
// "tc1-main" reads tc1-main.crt.
class CertFiles : public FileDocumentLoader {
public:
    CertFiles() : FileDocumentLoader(kvbench::kFixture + "certs") {}
    std::string LoadDocument(const std::string& name) override {
        return FileDocumentLoader::LoadDocument(name + ".crt");
    }
};

// The highest resident size the process has had so far, in kilobytes on Linux. It never falls, so
// a later benchmark's figure includes the peak of those run before it.
long PeakRssKb() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadAll(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(fd);
    return text;
}

// True only when the file's content and then its folder entry are both synchronised. O_EXCL makes
// an existing file of that name a failure, so nothing is overwritten; Each then leaves the source
// file where it is.
bool WriteDurably(const std::string& folder, const std::string& name, const std::string& text) {
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    int error = durable::WriteAndSync(fd, text);
    // close can still report a write error, but it must not replace an earlier one from
    // WriteAndSync.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) error = durable::SyncFolder(folder);
    return error == 0;
}

// Both roads work in these folders, so Put, Clear and InOutput serve the engine and the direct
// calls alike. The members are initialised in the order declared: core needs engine, and config
// needs core.
struct Setup {
    kvtest::StandinEngine& engine = kvtest::StandinEngine::Get();
    std::shared_ptr<Kolvan> core = engine.core();
    std::shared_ptr<ClientConfig> config = core->get_config();
    kvtest::TempDir dir;
    std::string invoice = kvbench::MakeInvoice(0);

    std::string Folder(const std::string& name) const { return dir.file(name); }
    std::string Work(const std::string& name) const { return dir.file("work/" + name); }

    Setup() {
        for (const char* folder : {"work", "invoices", "answers"}) fs::create_directories(dir.file(folder));
        config->set_path_work(Path(dir.file("work"), true));
        config->set_path_invoice(Path(dir.file("invoices"), true));
        config->set_path_response(Path(dir.file("answers"), true));
        config->set_debug(false);
        // The download, and the minimum version asked once.
        Put(1);
        core->RunReadStep();
        core->RunValidateStep();
        core->RunTransformStep();
        Clear();
        // From here on nothing goes to the network.
        core->set_sec_client(std::make_shared<LocalSecurityClient>());
        config->get_credential_cache()->set_cert_loader(std::make_shared<CertFiles>());
    }

    // Writes n invoices that differ only in their request id: for i = 7, the file i7.xml carries
    // BENCH-7. The fixture invoice must contain the id searched for exactly as written here,
    // otherwise replace throws std::out_of_range.
    void Put(int n) {
        for (int i = 0; i < n; ++i) {
            std::string text = invoice;
            const std::string id = "request_id=\"KV-2024-0001\"";
            text.replace(text.find(id), id.size(), "request_id=\"BENCH-" + std::to_string(i) + "\"");
            kvtest::WriteFile(dir.file("invoices/i" + std::to_string(i) + ".xml"), text);
        }
    }
    // Empties the folders but keeps the folders themselves; one that does not exist yet is
    // skipped.
    void Clear() {
        for (const char* folder : {"invoices", "work/input", "work/valid", "work/output", "work/err"})
            if (fs::exists(dir.file(folder)))
                for (const auto& entry : fs::directory_iterator(dir.file(folder))) fs::remove_all(entry.path());
    }
};

// Built at the first call and never deleted, so the configuration and its compiled documents stay
// valid until the process ends. Both benchmarks call this before their timed loop, which keeps the
// download out of the figures.
Setup& Get() {
    static Setup* setup = new Setup();
    return *setup;
}

// The direct road: one rule (the invoices are all version 4), its schema, its
// duplicate-check stylesheet and its four stylesheets, as compiled objects.
struct Direct {
    // Schema and stylesheets are borrowed from the rule's documents; nothing here frees them.
    xmlSchemaPtr schema = nullptr;
    xsltStylesheetPtr keys = nullptr;
    std::vector<xsltStylesheetPtr> chain;
    regex_t select{};

    // The index relies on the order of the rules in the fixture configuration: the second one must
    // be the rule for version 4.
    explicit Direct(const Config& config) {
        const RulePtr rule = config.get_rules()[1];
        schema = rule->get_validators()[0]->get_document()->get_doc();
        keys = rule->get_duplicate_check_transformer()->get_document()->get_doc();
        for (const auto& t : rule->get_transformers()) chain.push_back(t->get_document()->get_doc());
        regcomp(&select, "urn:kolvan:invoice:4\\.0", REG_EXTENDED | REG_ICASE);
    }

    // libxml2 returns 0 for a valid document, a positive number for an invalid one and -1 for an
    // internal error; both of the latter count as not valid here.
    bool Valid(xmlDocPtr doc) const {
        xmlSchemaValidCtxtPtr ctxt = xmlSchemaNewValidCtxt(schema);
        const bool ok = xmlSchemaValidateDoc(ctxt, doc) == 0;
        xmlSchemaFreeValidCtxt(ctxt);
        return ok;
    }

    static std::string Dump(xmlDocPtr doc) {
        xmlChar* buffer = nullptr;
        int size = 0;
        xmlDocDumpMemoryEnc(doc, &buffer, &size, "UTF-8");
        std::string text(reinterpret_cast<const char*>(buffer), size_t(size));
        xmlFree(buffer);
        return text;
    }

    // The parameters are set as quoted strings, so a value such as "tc1-main, tc1-backup" arrives
    // as text and is not evaluated as XPath. They are already in the context, hence the null
    // passed at the apply call. The caller keeps doc and must free the result, which is null when
    // the transformation fails.
    static xmlDocPtr Apply(xsltStylesheetPtr style, xmlDocPtr doc, const char** params) {
        xsltTransformContextPtr ctxt = xsltNewTransformContext(style, doc);
        if (params) xsltQuoteUserParams(ctxt, params);
        xmlDocPtr result = xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, ctxt);
        xsltFreeTransformContext(ctxt);
        return result;
    }

    // One folder's files through one step's work.
    template <class Work>
    static void Each(const std::string& from, const std::string& to, Work work) {
        // The names are collected first because the loop below unlinks files from this same
        // folder. Only names are held for the whole batch; text and document live for one file at
        // a time.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(from)) names.push_back(entry.path().filename());
        for (const std::string& name : names) {
            const std::string path = from + "/" + name;
            std::string text = ReadAll(path);
            // Each file is parsed, even for a pass that looks only at the text. A file that is not
            // well-formed gives a null doc, which work has to expect.
            xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr, XML_PARSE_NONET);
            const std::string out = work(name, text, doc);
            xmlFreeDoc(doc);
            // An empty answer means the file goes no further and stays in its folder. The source
            // is removed only after the new file is on disk, so an interruption between the two
            // leaves two copies, not none.
            if (!out.empty() && WriteDurably(to, name, out)) ::unlink(path.c_str());
        }
    }

    // Three passes, each reading the folder that the one before it filled: invoices, work/input,
    // work/valid, work/output. The first two are timed together, the third alone.
    void Run(const Setup& s, benchmark::State& state) const {
        const auto start = std::chrono::steady_clock::now();
        // The rule is chosen by searching the raw text for the namespace, and the text moves on
        // unchanged.
        Each(s.Folder("invoices"), s.Work("input"), [&](const std::string&, const std::string& text, xmlDocPtr) {
            regmatch_t m[1];
            return regexec(&select, text.c_str(), 1, m, 0) == 0 ? text : std::string();
        });
        // The result of the key stylesheet is serialised, parsed again and dropped: only its cost
        // matters here, and the invoice itself passes on as it was read.
        Each(s.Work("input"), s.Work("valid"), [&](const std::string&, const std::string& text, xmlDocPtr doc) {
            if (!doc || !Valid(doc)) return std::string();
            xmlDocPtr keysDoc = Apply(keys, doc, nullptr);
            const std::string summary = Dump(keysDoc);
            xmlFreeDoc(keysDoc);
            xmlDocPtr parsed = xmlReadMemory(summary.data(), int(summary.size()), nullptr, nullptr, 0);
            xmlFreeDoc(parsed);
            return text;
        });
        const auto valid = std::chrono::steady_clock::now();
        const std::string lib = GetLibVersion(), machine = GetMachineId();
        // The document is validated again before it is transformed, although the pass before has
        // already done so.
        Each(s.Work("valid"), s.Work("output"), [&](const std::string& name, const std::string&, xmlDocPtr doc) {
            if (!doc || !Valid(doc)) return std::string();
            const char* params[] = {"filename", name.c_str(), "libVersion", lib.c_str(),
                                    "machineID", machine.c_str(), "rcpt", "tc1-main, tc1-backup",
                                    "ruleName", "kv-invoice-4.0", nullptr, nullptr};
            // Each frees doc itself, while the loop below frees every document it has used, so the
            // chain starts from a copy.
            xmlDocPtr current = xmlCopyDoc(doc, 1);
            for (xsltStylesheetPtr style : chain) {
                // The input is freed before the result is checked, so a failed stylesheet leaves
                // nothing to release; the invoice then stays in work/valid.
                xmlDocPtr next = Apply(style, current, params);
                xmlFreeDoc(current);
                current = next;
                if (!current) return std::string();
            }
            const std::string out = Dump(current);
            xmlFreeDoc(current);
            return out;
        });
        const auto end = std::chrono::steady_clock::now();
        state.counters["read_validate_ms"] = std::chrono::duration<double, std::milli>(valid - start).count();
        state.counters["transform_ms"] = std::chrono::duration<double, std::milli>(end - valid).count();
    }
};

std::map<std::string, double> g_per_invoice;  // microseconds, by name

// The seconds are those of one batch: 2 s for 1000 invoices gives 2000 us each. The key, such as
// "engine/1000", is the one main looks up for the ratios. A batch with missing or surplus output
// files is marked as an error.
void Report(benchmark::State& state, const char* road, long n, double seconds, size_t done) {
    if (done != size_t(n)) state.SkipWithError("not every invoice reached output");
    const double us = seconds * 1e6 / double(n);
    g_per_invoice[std::string(road) + "/" + std::to_string(n)] = us;
    state.counters["us_per_invoice"] = us;
    state.counters["peak_rss_MB"] = double(PeakRssKb()) / 1024.0;
}

size_t InOutput(const Setup& s) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(s.Work("output"))) n += entry.is_regular_file();
    return n;
}

// Runs one road over state.range(0) fresh invoices per iteration (only run()
// is timed) and reports its time per invoice under road.
template <class Road>
void Measure(benchmark::State& state, const char* road, Road run) {
    // Clearing, writing the invoices and counting the output lie outside both the library's timer
    // and the clock read here. done holds the count of the last iteration, while seconds adds up
    // all of them and is averaged for the report.
    Setup& s = Get();
    const long n = state.range(0);
    double seconds = 0;
    size_t done = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.Clear();
        s.Put(int(n));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        run(s);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        done = InOutput(s);
        state.ResumeTiming();
    }
    Report(state, road, n, seconds / double(state.iterations()), done);
    state.SetItemsProcessed(state.iterations() * n);
}

// The steps run in the order in which invoices pass through the folders. read_ms plus validate_ms
// is the counterpart of the direct road's read_validate_ms.
void BM_EngineSteps(benchmark::State& state) {
    Measure(state, "engine", [&state](Setup& s) {
        const auto start = std::chrono::steady_clock::now();
        s.core->RunReadStep();
        const auto read = std::chrono::steady_clock::now();
        s.core->RunValidateStep();
        const auto valid = std::chrono::steady_clock::now();
        s.core->RunTransformStep();
        const auto end = std::chrono::steady_clock::now();
        state.counters["read_ms"] = std::chrono::duration<double, std::milli>(read - start).count();
        state.counters["validate_ms"] = std::chrono::duration<double, std::milli>(valid - read).count();
        state.counters["transform_ms"] = std::chrono::duration<double, std::milli>(end - valid).count();
    });
}

void BM_DirectCalls(benchmark::State& state) {
    // Made once and shared by both batch sizes. Get must come first, since the rules are taken
    // from the configuration its download brought in.
    static Direct direct(*Get().config);
    Measure(state, "direct", [&state](Setup& s) { direct.Run(s, state); });
}

}  // namespace

// One iteration is a whole batch, so the count is fixed at one. Wall time is used because waiting
// for the disk does not show in CPU time.
BENCHMARK(BM_DirectCalls)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineSteps)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The environment is changed before any benchmark can build the Setup. A TMPDIR the user has
// already set is kept, as the last argument of setenv is 0.
int main(int argc, char** argv) {
    // Every move is synchronised to disk, by both roads; on a memory file
    // system that costs next to nothing, so the times show the work itself.
    if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Gives 0 when either figure is absent, for example when a filter ran only one road. Otherwise
    // 1150 us against 1000 us gives 1.15.
    const auto ratio = [](const std::string& a, const std::string& b) {
        const auto x = g_per_invoice.find(a), y = g_per_invoice.find(b);
        return x != g_per_invoice.end() && y != g_per_invoice.end() && y->second > 0 ? x->second / y->second : 0.0;
    };
    // The aims are only printed; the exit status is 0 whatever the ratios are.
    std::printf("engine / direct per invoice: %.3f at 1000, %.3f at 10000 (aim: under 1.25)\n",
                ratio("engine/1000", "direct/1000"), ratio("engine/10000", "direct/10000"));
    // A value near 1 means that the time per invoice does not depend on the batch size.
    std::printf("10000 / 1000 per invoice: engine %.3f, direct %.3f (aim: under 1.2)\n",
                ratio("engine/10000", "engine/1000"), ratio("direct/10000", "direct/1000"));
    return 0;
}
