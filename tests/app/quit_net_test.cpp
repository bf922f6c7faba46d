// Quitting the application in the middle of a send run, against the HIN
// client and Trust Center stand-ins: a few hundred invoices, the application
// started again and again with its automatic run and ended while it sends, in
// turn from its menu and by SIGTERM; each time the process ends with status 0.
// Then a run that goes to its end: the Trust Center's record holds every
// invoice exactly once (the document in flight at each quit was settled, its
// answer read and logged, before the process ended), and every invoice lies
// in exactly one folder.
//
// The Trust Center answers each invoice only after a pause, so that a quit
// most likely comes while one is in flight. The quits from the menu run in a
// child process of this program (QuitChild.DISABLED_QuitsFromTheMenu), which
// runs the application as its program does and chooses "Beenden" in its menu
// once the Trust Center holds as many invoices as it was told.
#include <gtest/gtest.h>
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/Strings.h"
#include "app/kvMainWndCtrl.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/WaitFor.h"

namespace {

constexpr int kInvoices = 200;
// Invoices the Trust Center receives between two quits.
constexpr size_t kPerRun = 6;

std::string InvoiceName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "quit-%03d.xml", i);
    return name;
}
std::string InvoiceId(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "QT-%03d", i);
    return id;
}

// The fixture invoice with its own id.
std::string Invoice(const std::string& id) {
    std::string text = kvtest::ReadFile(kvtest::FixturePath("trustcenter/invoices/valid-v4.xml"));
    const std::string from = "request_id=\"";
    const size_t at = text.find(from) + from.size();
    text.replace(at, text.find('"', at) - at, id);
    return text;
}

// The names of a folder's files.
std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(folder, error))
        if (e.is_regular_file()) out.push_back(e.path().filename());
    return out;
}

// The child process of the quits from the menu: the application as its
// program runs it, with its demonstration run (the automatic run); once the
// Trust Center's record (KVTEST_TC_LOG) holds KVTEST_QUIT_AT invoices, its
// menu's "Beenden" is chosen. Passes when the application ends with status 0.
void WatchAndQuitFromTheMenu() {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        const size_t at = std::strtoul(std::getenv("KVTEST_QUIT_AT"), nullptr, 10);
        if (kvtest::WritesRecorded(std::getenv("KVTEST_TC_LOG")) < at) return;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<kvMainWndCtrl*>(w))
                for (QAction* top : window->menuBar()->actions())
                    if (QMenu* menu = top->menu())
                        for (QAction* action : menu->actions())
                            if (action->text() == kvapp::Localized("Beenden")) {
                                timer->stop();
                                action->trigger();
                                return;
                            }
    });
    timer->start();
}

TEST(QuitChild, DISABLED_QuitsFromTheMenu) {
    if (!std::getenv("KVTEST_QUIT_AT") || !std::getenv("KVTEST_TC_LOG")) GTEST_SKIP() << "run by the quit test";
    qAddPreRoutine(WatchAndQuitFromTheMenu);
    static int argc = 2;
    static char name[] = "KolvanTamber";
    static char demo[] = "--demo";
    static char* argv[] = {name, demo, nullptr};
    EXPECT_EQ(kvapp::RunApplication(argc, argv), 0);
}

TEST(Quit, MidSendRunByMenuAndBySignalSendsNothingTwice) {
    kvtest::AppUser user(true);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Each invoice is answered 0.1 s after it arrived.
    user.tc().Control(R"({"methods": {"kolvan.velcrest.write2": {"stall": 0.1}}})");
    std::filesystem::create_directories(user.Invoices());
    for (int i = 0; i < kInvoices; ++i) kvtest::WriteFile(user.Invoices() + InvoiceName(i), Invoice(InvoiceId(i)));
    const std::string tcLog = user.tc().LogPath();

    const bool byMenu[] = {true, false, true, false, true, false};
    for (bool menu : byMenu) {
        const size_t at = kvtest::WritesRecorded(tcLog) + kPerRun;
        SCOPED_TRACE(std::string(menu ? "menu" : "SIGTERM") + " after " + std::to_string(at) + " invoices");
        if (menu) {
            std::string out;
            EXPECT_EQ(kvtest::RunTestInChild("QuitChild.DISABLED_QuitsFromTheMenu", &out,
                                             {"KVTEST_QUIT_AT=" + std::to_string(at), "KVTEST_TC_LOG=" + tcLog}),
                      0)
                << out;
        } else {
            kvtest::ChildProcess app({KOLVAN_APP_BINARY, "--demo"});
            EXPECT_TRUE(kvtest::WaitFor([&] { return kvtest::WritesRecorded(tcLog) >= at; }, std::chrono::seconds(120)));
            ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
            EXPECT_EQ(app.Wait(), 0);
        }
        ASSERT_FALSE(HasFatalFailure());
    }
    const size_t beforeLastRun = kvtest::WritesRecorded(tcLog);
    EXPECT_LT(beforeLastRun, size_t(kInvoices)) << "every invoice went before the last quit";

    // A run to its end, without the pause.
    user.tc().Control(R"({"methods": {"kolvan.velcrest.write2": null}})");
    {
        kvtest::ChildProcess app({KOLVAN_APP_BINARY, "--demo", "--quit-after-demo"});
        EXPECT_EQ(app.Wait(), 0);
    }

    // Nothing sent twice, nothing left out.
    std::map<std::string, int> sent;
    for (const kvtest::Json& r : kvtest::ReadJsonLines(tcLog)) {
        if (!r.has("rpc") || r["rpc"]["method"].str() != "kolvan.velcrest.write2") continue;
        std::string id = "?";
        auto find = [&](const std::string& text) {
            const size_t at = text.find("request_id=\"QT-");
            if (at != std::string::npos) id = text.substr(at + 12, 6);
        };
        find(r["document"].str());
        for (const kvtest::Json& block : r["decrypted"].items())
            if (block.has("payload")) find(block["payload"].str());
        if (id == "?") ADD_FAILURE() << r["document"].str().substr(0, 2000);
        ++sent[id];
    }
    EXPECT_EQ(sent.size(), size_t(kInvoices));
    for (const auto& [id, times] : sent) EXPECT_EQ(times, 1) << id;

    // Every invoice in exactly one folder: the archive of the day.
    std::map<std::string, std::vector<std::string>> where;
    std::vector<std::string> folders = {user.Invoices()};
    for (const char* sub : {"input", "valid", "output", "error"}) folders.push_back(user.Work() + sub);
    std::error_code error;
    for (const auto& day : std::filesystem::directory_iterator(user.Work() + "archive", error))
        folders.push_back(day.path());
    for (const std::string& folder : folders)
        for (const std::string& name : Files(folder)) where[name].push_back(folder);
    EXPECT_EQ(where.size(), size_t(kInvoices));
    for (int i = 0; i < kInvoices; ++i) {
        const std::vector<std::string>& in = where[InvoiceName(i)];
        ASSERT_EQ(in.size(), 1u) << InvoiceName(i);
        EXPECT_NE(in[0].find("/archive/"), std::string::npos) << InvoiceName(i) << " in " << in[0];
    }
}

}  // namespace
