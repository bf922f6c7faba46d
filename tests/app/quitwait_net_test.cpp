// The end of the application while a document waits for the Trust Center's
// answer, against the HIN client and Trust Center stand-ins: the Trust Center
// takes the document, keeps silent for a while and then drops the connection
// without an answer.
//
// - Quitting then: a small window says that the application waits for the
//   Trust Center's answer while the end waits for the run; the day's log
//   names the document whose answer did not come, which stays for the next
//   run.
// - Starting the application again while the first one is still ending: the
//   new one waits for it, with a window that says so, and then starts with
//   its main window. The new instance runs in a child process of this
//   program (QuitWaitChild.DISABLED_StartsOnceTheOneBeforeHasEnded).
#include <gtest/gtest.h>
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextStream>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/Strings.h"
#include "app/kvEventHandler.h"
#include "app/kvInfoCtrl.h"
#include "app/kvMainCtrl.h"
#include "app/kvMainWndCtrl.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/WaitFor.h"

namespace {

// The Trust Center's silence before it drops the connection: long enough for
// the quit (or the second launch) to come while it lasts.
constexpr const char* kSilentWrite =
    R"({"methods": {"kolvan.velcrest.write2": {"stall": 15, "cut": true}}})";

void PutInvoice(const kvtest::AppUser& user, const std::string& name) {
    std::filesystem::create_directories(user.Invoices());
    kvtest::WriteFile(user.Invoices() + name,
                      kvtest::ReadFile(kvtest::FixturePath("trustcenter/invoices/valid-v4.xml")));
}

TEST(QuitWait, AWindowSaysTheEndWaitsForTheAnswerAndTheDayLogNamesTheDocument) {
    kvtest::AppUser user(true);
    kvtest::App();
    kvapp::SetLanguage(kvapp::Language::German);
    user.tc().Control(kSilentWrite);
    PutInvoice(user, "wartet.xml");

    kvMainWndCtrl window;
    QSignalSpy started(&kvNotifications::instance(), &kvNotifications::engineStarted);
    window.show();
    window.applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !started.isEmpty(); }, 3 * kvtest::kWaitMs));
    window.mainPanel()->button(kvMainCtrl::kAuto)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return kvtest::WritesRecorded(user.tc().LogPath()) >= 1; }, 3 * kvtest::kWaitMs))
        << kvLogLines().join(u'\n');

    // The end, while the answer is awaited: what its window shows meanwhile.
    QString told;
    bool shown = false;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* wait = window.quitWaitWindow();
        if (!wait || !wait->isVisible() || shown) return;
        shown = true;
        for (const QLabel* label : wait->findChildren<QLabel*>()) told += label->text();
    });
    watch.start();
    window.terminate();
    watch.stop();
    EXPECT_TRUE(shown);
    EXPECT_EQ(told, QString::fromUtf8("Kolvan Tamber wartet auf die Antwort des Trust Centers und wird danach "
                                      "beendet (höchstens 60 s) …"));
    EXPECT_EQ(window.quitWaitWindow(), nullptr);
    EXPECT_FALSE(window.isVisible());
    // The run ended within the wait, and the engine was released.
    EXPECT_FALSE(kvEventHandler::frameworkBusyAtEnd());

    // The day's log names the document; it waits in the work folder for the
    // next run.
    const std::string log = kvtest::ReadFile(kvtest::EngineEnv::MessageLog(user.Work(), std::time(nullptr)));
    EXPECT_NE(log.find("|2|2|4|5|wartet.xml|Lauf angehalten, die Antwort des Trust Centers ist ausgeblieben: die "
                       "Datei wird beim n\xE4" "chsten Lauf erneut gesendet"),
              std::string::npos)
        << log;
    EXPECT_TRUE(std::filesystem::exists(user.Work() + "output/wartet.xml"));
}

// The second launch: once its main window is up (after the wait for the one
// before, whose window it saw) and its engine has started, it says so on its
// standard output and ends from its menu.
void WatchTheSecondLaunch() {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    static bool waited = false;
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QStringLiteral("previousInstanceWait") && w->isVisible()) waited = true;
            auto* window = qobject_cast<kvMainWndCtrl*>(w);
            if (!window || !window->isVisible() || !kvEH || kvEH->starting()) continue;
            if (window->information()->asasVersion()->text().isEmpty()) continue;
            timer->stop();
            QTextStream(stdout) << "KVTEST waited=" << int(waited) << " window=1" << Qt::endl;
            for (QAction* top : window->menuBar()->actions())
                if (QMenu* menu = top->menu())
                    for (QAction* action : menu->actions())
                        if (action->text() == kvapp::Localized("Beenden")) action->trigger();
            return;
        }
    });
    timer->start();
}

TEST(QuitWaitChild, DISABLED_StartsOnceTheOneBeforeHasEnded) {
    if (!std::getenv("KVTEST_SECOND_LAUNCH")) GTEST_SKIP() << "run by the quit-wait test";
    qAddPreRoutine(WatchTheSecondLaunch);
    static int argc = 1;
    static char name[] = "KolvanTamber";
    static char* argv[] = {name, nullptr};
    EXPECT_EQ(kvapp::RunApplication(argc, argv), 0);
}

TEST(QuitWait, ALaunchWhileTheOneBeforeEndsWaitsForItAndStarts) {
    kvtest::AppUser user(true);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    user.tc().Control(kSilentWrite);
    PutInvoice(user, "wartet.xml");

    kvtest::ChildProcess first({KOLVAN_APP_BINARY, "--demo"});
    ASSERT_TRUE(kvtest::WaitFor([&] { return kvtest::WritesRecorded(user.tc().LogPath()) >= 1; }, std::chrono::seconds(180)));
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);

    std::string out;
    EXPECT_EQ(kvtest::RunTestInChild("QuitWaitChild.DISABLED_StartsOnceTheOneBeforeHasEnded", &out,
                                     {"KVTEST_SECOND_LAUNCH=1"}),
              0)
        << out;
    EXPECT_NE(out.find("KVTEST waited=1 window=1"), std::string::npos) << out;
    EXPECT_EQ(first.Wait(), 0);
    // The document whose answer did not come waits for the next run.
    EXPECT_TRUE(std::filesystem::exists(user.Work() + "output/wartet.xml"));
}

}  // namespace
