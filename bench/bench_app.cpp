// The desktop application on Qt's offscreen platform: start-up of the main
// window to its first painted frame, beside a plain window of the same kinds
// of widgets; the launch of the application while the HIN client is slow or
// never answers (first paint, and the longest stall of the GUI thread's event
// loop measured with a timer, beside the same timer on an idle event loop);
// the log viewer opening a daily log of 100,000 lines until its table is
// painted, beside reading and splitting the same file with the standard
// library alone; and the folder browser showing a folder of 20,000 files in
// 2,000 subfolders (the longest stall of the GUI thread while it is read and
// shown, and again when it is replaced, beside the idle event loop and beside
// reading the same tree on the GUI thread).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/FolderTree.h"
#include "app/kvDetailsCtrl.h"
#include "app/kvEventHandler.h"
#include "app/kvInfoCtrl.h"
#include "app/kvLogViewer.h"
#include "app/kvMainCtrl.h"
#include "app/kvMainWndCtrl.h"
#include "tests/app/PaintWatch.h"

namespace {

using kvtest::PaintWatch;

void ShowAndWait(QWidget& window, benchmark::State& state) {
    PaintWatch watch(&window);
    window.show();
    watch.Wait();
    if (!watch.painted()) state.SkipWithError("the window was never painted");
}

void BM_MainWindowToFirstPaint(benchmark::State& state) {
    for (auto _ : state) {
        kvMainWndCtrl window;
        ShowAndWait(window, state);
    }
}
BENCHMARK(BM_MainWindowToFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same kinds and numbers of widgets, put together directly.
void BM_PlainWindowToFirstPaint(benchmark::State& state) {
    for (auto _ : state) {
        QMainWindow window;
        window.menuBar()->addMenu(QStringLiteral("Menu"))->addAction(QStringLiteral("Action"));
        auto* tabs = new QTabWidget(&window);
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        for (int i = 0; i < 7; ++i) layout->addWidget(new QPushButton(QStringLiteral("Button %1").arg(i)));
        layout->addWidget(new QListView);
        tabs->addTab(page, QStringLiteral("Main"));
        auto* form = new QWidget;
        auto* formLayout = new QFormLayout(form);
        for (int i = 0; i < 7; ++i) formLayout->addRow(QStringLiteral("Field %1").arg(i), new QLineEdit);
        tabs->addTab(form, QStringLiteral("Settings"));
        tabs->addTab(new QLabel(QStringLiteral("Info")), QStringLiteral("Info"));
        tabs->addTab(new QListView, QStringLiteral("Folders"));
        window.setCentralWidget(tabs);
        window.resize(860, 640);
        ShowAndWait(window, state);
    }
}
BENCHMARK(BM_PlainWindowToFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---------------------------------------------------------------- launch

// The benchmark's user: HOME, the XDG folders (preferences, application data,
// documents, runtime folder) and the HIN tool's state file below one temporary
// folder; the HIN tool stand-in first on PATH. Made in main, before Qt starts.
std::string& UserRoot() {
    static std::string root;
    return root;
}
std::string ToolFile() { return UserRoot() + "/hin-tool.json"; }
const std::string kPeers = std::string(KOLVAN_FIXTURES_DIR) + "/../peers";

void SetUpUser() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kolvan-bench-app-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    UserRoot() = pattern;
    const struct {
        const char* name;
        const char* folder;
    } folders[] = {{"HOME", ""},           {"XDG_CONFIG_HOME", "/config"}, {"XDG_DATA_HOME", "/data"},
                   {"XDG_CACHE_HOME", "/cache"}, {"XDG_DOCUMENTS_DIR", "/Documents"}, {"XDG_RUNTIME_DIR", "/runtime"}};
    for (const auto& f : folders) {
        const std::string path = pattern + f.folder;
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        setenv(f.name, path.c_str(), 1);
    }
    setenv("LANGUAGE", "de_CH", 1);
    const char* path = getenv("PATH");
    setenv("PATH", (kPeers + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("KV_HINCLIENTINFO", ToolFile().c_str(), 1);
}

// The HIN client stand-in of tests/peers with its start knobs, for one launch.
class HinPeer {
public:
    explicit HinPeer(const std::string& knobs) {
        const std::string command = "exec python3 '" + kPeers + "/hin_standin.py' --parent-pid " +
                                    std::to_string(getpid()) + " --max-seconds 3600 --log '" + UserRoot() +
                                    "/hin.jsonl' --tool-file '" + ToolFile() + "' --knobs '" + knobs + "'";
        pipe_ = popen(command.c_str(), "r");
        char line[2048] = "";
        if (!pipe_ || !std::fgets(line, sizeof line, pipe_)) return;
        const char* pid = std::strstr(line, "\"pid\":");
        if (pid) pid_ = std::atoi(pid + 6);
    }
    ~HinPeer() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        if (pipe_) pclose(pipe_);
        std::remove(ToolFile().c_str());
    }
    HinPeer(const HinPeer&) = delete;
    HinPeer& operator=(const HinPeer&) = delete;
    bool running() const { return pid_ > 0; }

private:
    FILE* pipe_ = nullptr;
    int pid_ = 0;
};

// The event loop's latency: a timer asks for a tick every kIntervalMs; a tick
// that comes late tells how long the loop was kept from serving it.
class LatencyProbe : public QObject {
public:
    static constexpr int kIntervalMs = 5;
    LatencyProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kIntervalMs);
        connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    }
    void Start() {
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void Stop() {
        Tick();  // a stall still going counts as well
        timer_.stop();
    }
    // The longest time a tick came later than asked for (ms).
    double MaxStallMs() const { return double(maxStallNs_) / 1e6; }

private:
    void Tick() {
        const qint64 now = clock_.nsecsElapsed();
        maxStallNs_ = std::max(maxStallNs_, now - last_ - qint64(kIntervalMs) * 1000000);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 maxStallNs_ = 0;
};

// Serves the event loop until done() holds or capMs have passed.
template <class Done>
void ServeUntil(Done done, int capMs) {
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer check;
    check.setInterval(10);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() >= capMs) loop.quit();
    });
    check.start();
    loop.exec();
}

// The longest stall of an idle event loop, the reference of the launches.
double& IdleStallMs() {
    static double stall = 0;
    return stall;
}

void BM_IdleEventLoopLatency(benchmark::State& state) {
    double worst = 0;
    for (auto _ : state) {
        LatencyProbe probe;
        probe.Start();
        ServeUntil([] { return false; }, 3000);
        probe.Stop();
        worst = std::max(worst, probe.MaxStallMs());
    }
    IdleStallMs() = worst;
    state.counters["max_stall_ms"] = worst;
}
BENCHMARK(BM_IdleEventLoopLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The launch as main() makes it (the window shown, then the launch from the
// event loop) while the HIN client stand-in behaves as knobs say: first paint,
// the engine's start, the HIN client's values in the information panel, and
// the longest stall of the event loop over the whole launch. With capMs the
// launch is watched that long whatever arrives.
void Launch(benchmark::State& state, const std::string& knobs, int capMs, bool untilCap) {
    double firstPaint = 0, stall = 0, ready = -1, values = -1;
    for (auto _ : state) {
        HinPeer hin(knobs);
        if (!hin.running()) {
            state.SkipWithError("the HIN client stand-in did not start");
            return;
        }
        LatencyProbe probe;
        QElapsedTimer clock;
        clock.start();
        probe.Start();
        qint64 paintedAt = -1, readyAt = -1, valuesAt = -1;
        {
            kvMainWndCtrl window;
            PaintWatch watch(&window);
            window.show();
            QTimer::singleShot(0, &window, [&window] { window.applicationDidFinishLaunching(); });
            ServeUntil(
                [&] {
                    if (paintedAt < 0 && watch.painted()) paintedAt = clock.elapsed();
                    if (readyAt < 0 && kvHandle()) readyAt = clock.elapsed();
                    if (valuesAt < 0 && !window.information()->asasVersion()->text().isEmpty())
                        valuesAt = clock.elapsed();
                    return !untilCap && paintedAt >= 0 && valuesAt >= 0;
                },
                capMs);
            if (paintedAt < 0 && watch.painted()) paintedAt = clock.elapsed();
            probe.Stop();
            window.terminate();
        }
        if (paintedAt < 0) {
            state.SkipWithError("the window was never painted");
            return;
        }
        firstPaint = std::max(firstPaint, double(paintedAt));
        stall = std::max(stall, probe.MaxStallMs());
        ready = std::max(ready, double(readyAt));
        values = std::max(values, double(valuesAt));
    }
    state.counters["first_paint_ms"] = firstPaint;
    state.counters["max_stall_ms"] = stall;
    if (IdleStallMs() > 0) state.counters["stall_vs_idle"] = stall / IdleStallMs();
    state.counters["engine_ready_ms"] = ready;      // -1: not within the watch
    state.counters["hin_values_ms"] = values;       // -1: not within the watch
}

// The HIN client's interface comes up three seconds after its tool started it.
void BM_LaunchWhileHinClientIsSlow(benchmark::State& state) {
    Launch(state, R"({"listening": false, "tool_start_delay": 3})", 60000, false);
}
BENCHMARK(BM_LaunchWhileHinClientIsSlow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The tool reports a port whose interface never answers: watched for 8 s.
void BM_LaunchWhileHinClientNeverAnswers(benchmark::State& state) {
    Launch(state, R"({"listening": false, "tool_start": "nothing"})", 8000, true);
}
BENCHMARK(BM_LaunchWhileHinClientNeverAnswers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A daily log of 100,000 message lines with a header, made once.
const std::string& DailyLog() {
    static const std::string path = [] {
        const std::string p = UserRoot() + "/kolvan-bench-2013-04-09.log";
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << "KVQ: Kolvan Tamber V4.2.0 / Linux 6.1.0 (x86_64)\n";
        for (int i = 0; i < 100000; ++i)
            out << (1365500000 + i) << "|" << (i % 4) << "|2|" << (i % 9) << "|" << (i % 29) << "|Rechnung-" << i
                << ".xml|Datei kopiert: Rechnung Nr. " << i << " an das TrustCenter \xFC" "bermittelt | Zeile " << i
                << "\n";
        return p;
    }();
    return path;
}

void BM_LogViewerOpen100k(benchmark::State& state) {
    const QString path = QString::fromStdString(DailyLog());
    size_t rows = 0;
    for (auto _ : state) {
        kvLogViewer* viewer = kvDocumentController::shared().openDocument(path);
        PaintWatch watch(viewer);
        watch.Wait();
        rows = viewer->entries().entries().size();
        delete viewer;
    }
    if (rows != 100000) state.SkipWithError("not every line became a row");
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_LogViewerOpen100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Reading the lines and cutting each at its first six '|' with the standard
// library: the least any reader of the file does.
void BM_PlainReadAndSplit100k(benchmark::State& state) {
    const std::string& path = DailyLog();
    size_t rows = 0;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::vector<std::string>> table;
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            size_t start = 0;
            for (int i = 0; i < 6; ++i) {
                const size_t bar = line.find('|', start);
                if (bar == std::string::npos) break;
                fields.emplace_back(line, start, bar - start);
                start = bar + 1;
            }
            if (fields.size() < 6) continue;
            fields.emplace_back(line, start);
            table.push_back(std::move(fields));
        }
        rows = table.size();
        benchmark::DoNotOptimize(table.data());
    }
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_PlainReadAndSplit100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---------------------------------------------------------------- folder browser

// The invoice folder of the browser benchmarks: 20,000 invoice files in 2,000
// day folders of ten each, made once.
constexpr int kTreeFolders = 2000;
constexpr int kTreeFilesEach = 10;

const std::string& BrowserTree() {
    static const std::string root = [] {
        const std::string folder = UserRoot() + "/Rechnungen";
        for (int d = 0; d < kTreeFolders; ++d) {
            char day[32];
            std::snprintf(day, sizeof day, "/%04d-%02d-%02d", 2000 + d / 365, 1 + (d / 28) % 12, 1 + d % 28);
            const std::string sub = folder + day + "-" + std::to_string(d);
            std::filesystem::create_directories(sub);
            for (int f = 0; f < kTreeFilesEach; ++f) std::ofstream(sub + "/Rechnung-" + std::to_string(f) + ".xml") << "<x/>";
        }
        return folder;
    }();
    return root;
}

// While set, the browser's invoice folder is the benchmark's tree (no engine
// runs to answer it); otherwise the framework answers.
bool& TreeAsInvoiceFolder() {
    static bool on = false;
    return on;
}

}  // namespace

extern "C" CFStringRef kvGetInputDirectory(__kvInstance* handle) {
    if (TreeAsInvoiceFolder())
        return CFStringCreateWithCString(kCFAllocatorDefault, (BrowserTree() + "/").c_str(), kCFStringEncodingUTF8);
    static auto real = reinterpret_cast<CFStringRef (*)(__kvInstance*)>(dlsym(RTLD_NEXT, "kvGetInputDirectory"));
    return real ? real(handle) : nullptr;
}

namespace {

// "Nicht gesendet" chosen, the tree shown; then chosen again (the shown tree
// goes, the new one is read and shown). The longest stall of the GUI thread
// over both, and how long each took until shown.
void BM_FolderBrowser20kFiles(benchmark::State& state) {
    BrowserTree();
    TreeAsInvoiceFolder() = true;
    double stall = 0, shown = 0;
    int rows = 0;
    for (auto _ : state) {
        kvDetailsCtrl details;
        details.resize(860, 500);
        ShowAndWait(details, state);
        LatencyProbe probe;
        QElapsedTimer clock;
        probe.Start();
        for (int pass = 0; pass < 2; ++pass) {
            clock.start();
            details.radio(kvapp::FolderChoice::kUnsentInvoices)->click();
            ServeUntil([&] { return !details.loading(); }, 60000);
            shown = std::max(shown, double(clock.elapsed()));
            // The outline painted with the tree.
            PaintWatch watch(details.list()->viewport());
            details.list()->viewport()->update();
            watch.Wait();
        }
        probe.Stop();
        stall = std::max(stall, probe.MaxStallMs());
        rows = details.model()->rowCount(QModelIndex());
    }
    TreeAsInvoiceFolder() = false;
    if (rows != kTreeFolders) state.SkipWithError("the tree was not shown whole");
    state.counters["rows"] = rows;
    state.counters["shown_ms"] = shown;
    state.counters["max_stall_ms"] = stall;
    state.counters["within_100ms"] = stall <= 100 ? 1 : 0;
    if (IdleStallMs() > 0) state.counters["stall_vs_idle"] = stall / IdleStallMs();
}
BENCHMARK(BM_FolderBrowser20kFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same tree read on the GUI thread, as the browser read it before: the
// stall it makes.
void BM_FolderTreeReadOnTheGuiThread(benchmark::State& state) {
    const QString folder = QString::fromStdString(BrowserTree());
    double stall = 0;
    size_t rows = 0;
    for (auto _ : state) {
        LatencyProbe probe;
        probe.Start();
        QTimer::singleShot(20, [&] {
            kvapp::fEntry root;
            root.loadForPath(folder, kvapp::fEntry::kDocument);
            rows = root.childrenCount();
        });
        ServeUntil([&] { return rows != 0; }, 60000);
        probe.Stop();
        stall = std::max(stall, probe.MaxStallMs());
    }
    state.counters["rows"] = double(rows);
    state.counters["max_stall_ms"] = stall;
    if (IdleStallMs() > 0) state.counters["stall_vs_idle"] = stall / IdleStallMs();
}
BENCHMARK(BM_FolderTreeReadOnTheGuiThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    SetUpUser();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    std::filesystem::remove_all(UserRoot(), error);
    // A launch whose HIN client never answered may still wait inside the
    // framework on a thread of its own: the process ends without running the
    // static destructors under it.
    std::fflush(nullptr);
    std::_Exit(0);
}
