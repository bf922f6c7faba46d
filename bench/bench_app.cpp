// The desktop application on Qt's offscreen platform: start-up of the main
// window to its first painted frame, beside a plain window of the same kinds
// of widgets; and the log viewer opening a daily log of 100,000 lines until
// its table is painted, beside reading and splitting the same file with the
// standard library alone.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/kvLogViewer.h"
#include "app/kvMainWndCtrl.h"

namespace {

// Counts paint events of one window and its children.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
    ~PaintWatch() override { qApp->removeEventFilter(this); }
    bool painted() const { return painted_; }
    // Serves the event loop until the window has painted.
    void Wait() {
        QElapsedTimer t;
        t.start();
        while (!painted_ && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && (w == window_ || window_->isAncestorOf(w))) painted_ = true;
        }
        return false;
    }

private:
    QWidget* window_;
    bool painted_ = false;
};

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

// A daily log of 100,000 message lines with a header, made once.
const std::string& DailyLog() {
    static const std::string path = [] {
        const std::string p = std::string(P_tmpdir) + "/kolvan-bench-2013-04-09.log";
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

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(DailyLog().c_str());
    return 0;
}
