#include "app/Application.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QPixmap>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "app/DemoRun.h"
#include "app/FolderTree.h"
#include "app/QuitSignals.h"
#include "app/SingleInstance.h"
#include "app/Strings.h"
#include "app/kvEventHandler.h"
#include "app/kvMainWndCtrl.h"
#include "macosx/download/kvDownload.h"

namespace kvapp {

namespace {

// How long a launch waits for the instance before to end: its end waits up to
// kQuitWaitMs for a run, and some seconds more for the rest.
constexpr int kPreviousEndWaitMs = kvEventHandler::kQuitWaitMs + 30000;

}  // namespace

int RunApplication(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KolvanTamber"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kolvan Tamber"));
    QApplication::setDesktopFileName(QStringLiteral("kolvan-tamber"));
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("Kolvan Tamber: hands the practice's invoices to its Trust Center."));
    options.addHelpOption();
    const QCommandLineOption demo(QStringLiteral("demo"),
                                  QStringLiteral("At start, run the automatic run and then the write step."));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("After the demonstration run, write the main window to <file> (PNG)."),
                                        QStringLiteral("file"));
    const QCommandLineOption quit(QStringLiteral("quit-after-demo"),
                                  QStringLiteral("End the application after the demonstration run."));
    const QCommandLineOption timeout(QStringLiteral("demo-timeout"),
                                     QStringLiteral("Seconds the demonstration run may take (default 600)."),
                                     QStringLiteral("seconds"), QStringLiteral("600"));
    const QCommandLineOption launchShot(
        QStringLiteral("launch-screenshot"),
        QStringLiteral("One second after the main window is shown, write it to <file> (PNG), whether the engine has "
                       "started by then or not."),
        QStringLiteral("file"));
    options.addOptions({demo, screenshot, quit, timeout, launchShot});
    options.process(app);

    // Before anything else runs: a signal from now on ends the application as
    // its menu does.
    QuitSignals quitSignals;

    SingleInstance instance;
    switch (instance.claim()) {
        case SingleInstance::Claim::kFirst:
            break;
        case SingleInstance::Claim::kActivated:
            return 0;
        case SingleInstance::Claim::kEnding:
            // The instance before is still ending (its run settles the
            // document in flight): this one starts once it has gone.
            switch (WaitForPreviousInstance(instance, kPreviousEndWaitMs, &quitSignals)) {
                case PreviousWait::kClaimed:
                    break;
                case PreviousWait::kGivenUp:
                    return 0;
                case PreviousWait::kTimedOut: {
                    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kolvan Tamber"),
                                    kvapp::Localized("Die vorige Sitzung von Kolvan Tamber ist nicht zu Ende "
                                                     "gegangen. Bitte starten Sie Kolvan Tamber später erneut."));
                    box.setTextFormat(Qt::PlainText);
                    box.exec();
                    return 1;
                }
            }
            break;
    }
    // Once the end begins, later launches wait for it; the lock goes last.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, &SingleInstance::beginEnd);
    // The engine's update offer asks the user in a message box.
    kvInstallUpdateAlert();

    int status = 0;
    {
        kvMainWndCtrl window;
        QObject::connect(&instance, &SingleInstance::activationRequested, &window, &kvMainWndCtrl::reopen);
        QObject::connect(&quitSignals, &QuitSignals::quitRequested, &window, &kvMainWndCtrl::doQuit);
        window.show();

        DemoRun* run = nullptr;
        if (options.isSet(demo))
            run = new DemoRun(window, options.value(screenshot), options.isSet(quit), options.value(timeout).toInt(),
                              &window);
        if (options.isSet(launchShot))
            QTimer::singleShot(1000, &window, [&window, file = options.value(launchShot)] {
                if (window.grab().save(file, "PNG"))
                    QTextStream(stdout) << "KolvanTamber: launch screenshot written to " << file << Qt::endl;
                else
                    QTextStream(stderr) << "KolvanTamber: could not write the screenshot " << file << Qt::endl;
            });
        // Launch once the window is on screen; the engine starts behind it.
        QTimer::singleShot(0, &window, [&window, run] {
            window.applicationDidFinishLaunching();
            if (run) run->start();
        });
        status = app.exec();
        // The end (aboutToQuit) has released the engine, or left it to a
        // thread that still waits inside it.
        window.terminate();
    }
    instance.release();
    if (kvEventHandler::frameworkBusyAtEnd() || kvapp::FolderReader::anyGoing()) {
        // A thread that still waits inside the framework (for the HIN client,
        // or a run beyond the wait), or one that still reads a folder for the
        // browser, would find the process's static objects torn down under it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace kvapp
