// Start-up of the engine's core to a ready core with the fixture Trust Center
// configuration (options read and written back, folders, diagnostic log, step
// semaphore, local configuration parsed and validated, message tables, trust
// centre, duplicate log; no HIN client is asked), beside the bare libxml2 parse
// and schema validation of the same configuration document.
//
// Two kinds of start: the first one of a user (no preferences file yet, every
// setting is written back) and a later one with the same settings, which finds
// nothing to write. Each counts the writes of the preferences file per start
// (the new files written beside it and renamed over it, seen through inotify).
// The summary after the table gives each start's time as a multiple of the
// plain reference (the medians when run with --benchmark_repetitions).
//
// The user's folders lie below the temporary folder ($TMPDIR, else /tmp): on a
// disk, so that the synchronisation of each write shows in the figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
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
        std::string templ = (std::filesystem::temp_directory_path() / "kvbench.XXXXXX").string();
        root_ = mkdtemp(templ.data());
        for (const char* sub : {"/config", "/config/kolvan", "/data", "/Documents", "/resources"})
            mkdir((root_ + sub).c_str(), 0700);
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
        // Every write of the preferences file begins with a new file of a name
        // of its own beside it ("<file>.plist.XXXXXX"), later renamed over it.
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0) inotify_add_watch(watch_, (root_ + "/config/kolvan").c_str(), IN_CREATE);
    }
    ~BenchUser() {
        if (watch_ >= 0) close(watch_);
        std::filesystem::remove_all(root_);
    }
    BenchUser(const BenchUser&) = delete;
    BenchUser& operator=(const BenchUser&) = delete;

    // The preferences files written since the last call.
    int Writes() {
        int writes = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; watch_ >= 0 && (n = read(watch_, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string(event->name).find(".plist.") != std::string::npos) ++writes;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        return writes;
    }
    void ForgetPreferences() {
        for (const auto& entry : std::filesystem::directory_iterator(root_ + "/config/kolvan"))
            std::filesystem::remove(entry.path());
    }

private:
    std::string root_;
    int watch_ = -1;
};

void Start() {
    dorvel::kolvan::testing::ForgetInstance();
    auto core = dorvel::kolvan::Kolvan::Instance();
    benchmark::DoNotOptimize(core.get());
}

// A user's first start: no preferences file.
void BM_CoreFirstStartUp(benchmark::State& state) {
    BenchUser user;
    long writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        user.ForgetPreferences();
        user.Writes();
        state.ResumeTiming();
        Start();
        state.PauseTiming();
        writes += user.Writes();
        state.ResumeTiming();
    }
    state.counters["prefs_writes"] = benchmark::Counter(double(writes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CoreFirstStartUp)->Unit(benchmark::kMillisecond)->UseRealTime();

// A later start with the same settings.
void BM_CoreStartUp(benchmark::State& state) {
    BenchUser user;
    Start();  // the first start of this user, which writes the settings
    user.Writes();
    long writes = 0;
    for (auto _ : state) {
        Start();
        state.PauseTiming();
        writes += user.Writes();
        state.ResumeTiming();
    }
    state.counters["prefs_writes"] = benchmark::Counter(double(writes), benchmark::Counter::kAvgIterations);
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

// Prints the table as usual and keeps each benchmark's wall time per
// iteration (all are in milliseconds), the median of its repetitions when it
// has several.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name = run.run_name.str();
            if (median || !medians.count(name)) per_iteration[name] = run.GetAdjustedRealTime();
            if (median) medians.insert(name);
        }
    }
    std::map<std::string, double> per_iteration;
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& t = reporter.per_iteration;
    const std::string plain = "BM_Libxml2ParseAndValidate/real_time";
    for (const char* start : {"BM_CoreFirstStartUp/real_time", "BM_CoreStartUp/real_time"})
        if (t.count(start) && t.count(plain) && t[plain] > 0)
            std::printf("%s / plain parse and validation: %.2f\n", start, t[start] / t[plain]);
    return 0;
}
