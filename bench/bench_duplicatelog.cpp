// The duplicate log over a file that already holds 30,000 entries: a run of
// 1,000 and of 10,000 accepted invoices (Add, each made durable before the next)
// followed by the duplicate check of each, beside the plain appending of the
// same lines with write and fdatasync; and the same with the room for each
// entry reserved before it (Reserve, as the send step does before a document
// leaves). The time per Add must not grow with the number of adds: the summary
// after the table gives the ratios. Run it with TMPDIR on a tmpfs to see the
// log's own work, on a disk to see what the syncs leave of it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/DuplicateLog.h"
#include "foundation/Path.h"

using dorvel::kolvan::DuplicateLog;
using dorvel::kolvan::SimpleInvoice;

namespace {

constexpr int kHeld = 30000;

struct Setup {
    std::string folder;
    std::string path;
    std::string base;  // the file with kHeld entries
    std::time_t now = std::time(nullptr);

    Setup() {
        std::string name = dorvel::common::Path::Temp() + "/kolvan-bench-XXXXXX";
        if (!mkdtemp(name.data())) std::abort();
        folder = name;
        path = folder + "/kolvan.log";
        base = "kvdl-1.1\n";
        for (int i = 0; i < kHeld; ++i) base += Line(Invoice("P", i), now - 86400);
    }
    ~Setup() {
        std::remove(path.c_str());
        rmdir(folder.c_str());
    }

    // Held invoices are P-000000, P-000002, ...; the added ones fall between them.
    static std::shared_ptr<SimpleInvoice> Invoice(const char* kind, int i) {
        char id[32];
        std::snprintf(id, sizeof id, "P-%06d%s", kind[0] == 'P' ? 2 * i : 2 * (i % kHeld) + 1,
                      kind[0] == 'P' ? "" : "-n");
        return std::make_shared<SimpleInvoice>(id, std::to_string(100 + i % 900) + ".00", "1699990000",
                                               "2023-11-01", "01-12345-6", "7601000000001", "Z123456",
                                               false);
    }
    static std::string Line(const std::shared_ptr<SimpleInvoice>& s, std::time_t time) {
        return s->get_id() + "|" + s->get_amount() + "|" + std::to_string(time) + "|" + s->get_zsr() +
               "|" + s->get_ean() + "|" + s->get_timestamp() + "|0\n";
    }
    void Reset() const {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << base;
    }
};

Setup& Get() {
    static Setup setup;
    return setup;
}

void PerAdd(benchmark::State& state) {
    state.counters["per_add"] =
        benchmark::Counter(double(state.iterations() * state.range(0)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["adds"] = double(state.range(0));
}

void AddThenExists(benchmark::State& state, bool reserve) {
    auto& s = Get();
    const int n = int(state.range(0));
    std::vector<std::shared_ptr<SimpleInvoice>> invoices;
    for (int i = 0; i < n; ++i) invoices.push_back(Setup::Invoice("N", i));
    for (auto _ : state) {
        state.PauseTiming();
        s.Reset();
        auto log = std::make_unique<DuplicateLog>(s.path);
        if (!log->Load() || log->size() != size_t(kHeld)) state.SkipWithError("load failed");
        state.ResumeTiming();
        for (const auto& invoice : invoices) {
            if (reserve && log->Reserve(*invoice) != 0) state.SkipWithError("no room");
            if (!log->Add(invoice)) state.SkipWithError("add failed");
        }
        for (const auto& invoice : invoices)
            if (!log->Exists(invoice)) state.SkipWithError("entry missing");
    }
    PerAdd(state);
}

void BM_DuplicateLog_AddThenExists(benchmark::State& state) { AddThenExists(state, false); }
void BM_DuplicateLog_ReserveAddThenExists(benchmark::State& state) { AddThenExists(state, true); }

// The same lines appended to the same file, with nothing else.
void BM_Reference_AppendAndSync(benchmark::State& state) {
    auto& s = Get();
    const int n = int(state.range(0));
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back(Setup::Line(Setup::Invoice("N", i), s.now));
    for (auto _ : state) {
        state.PauseTiming();
        s.Reset();
        state.ResumeTiming();
        const int fd = open(s.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (const auto& line : lines)
            if (write(fd, line.data(), line.size()) != ssize_t(line.size()) || fdatasync(fd) != 0)
                state.SkipWithError("write failed");
        close(fd);
    }
    PerAdd(state);
}

BENCHMARK(BM_DuplicateLog_AddThenExists)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuplicateLog_ReserveAddThenExists)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_AppendAndSync)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

struct PerAddTimes {
    double real = 0, cpu = 0;  // seconds per add
};

// Prints the table as usual and keeps the times per add of each run: the wall
// clock, which the disk's syncs rule and a busy machine shakes, and the
// processor time of the process, which shows the work the log itself does.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto adds = run.counters.find("adds");
            if (adds == run.counters.end() || run.error_occurred) continue;
            const double n = double(run.iterations) * adds->second;
            per_add[run.benchmark_name()] = {run.real_accumulated_time / n, run.cpu_accumulated_time / n};
        }
    }
    std::map<std::string, PerAddTimes> per_add;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& t = reporter.per_add;
    auto name = [](const char* bench, const char* adds) {
        return std::string(bench) + "/" + adds + "/iterations:1/real_time";
    };
    const struct {
        const char* bench;
        const char* what;
    } kinds[] = {{"BM_DuplicateLog_AddThenExists", "duplicate log"},
                 {"BM_DuplicateLog_ReserveAddThenExists", "reserve + log"},
                 {"BM_Reference_AppendAndSync", "plain append "}};
    const char* const kPlain = "BM_Reference_AppendAndSync";
    for (const auto& kind : kinds) {
        const std::string small = name(kind.bench, "1000"), large = name(kind.bench, "10000");
        if (!t.count(small) || !t.count(large)) continue;
        std::printf("%s per add: wall %.1f us at 1,000 adds, %.1f us at 10,000 (ratio %.2f); "
                    "processor %.1f us, %.1f us (ratio %.2f)\n",
                    kind.what, t[small].real * 1e6, t[large].real * 1e6, t[large].real / t[small].real,
                    t[small].cpu * 1e6, t[large].cpu * 1e6, t[large].cpu / t[small].cpu);
    }
    for (const auto& kind : kinds) {
        if (kind.bench == kPlain) continue;
        for (const char* adds : {"1000", "10000"}) {
            const std::string ours = name(kind.bench, adds), plain = name(kPlain, adds);
            if (t.count(ours) && t.count(plain))
                std::printf("%s / plain append at %s adds: wall %.2f, processor %.2f\n", kind.what, adds,
                            t[ours].real / t[plain].real, t[ours].cpu / t[plain].cpu);
        }
    }
    return 0;
}
