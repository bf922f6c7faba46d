// KolvanTamber: the desktop application of the Kolvan client.
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include "app/DemoRun.h"
#include "app/LeakSuppressions.h"
#include "app/SingleInstance.h"
#include "app/kvMainWndCtrl.h"
#include "macosx/download/kvDownload.h"

int main(int argc, char** argv) {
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
    options.addOptions({demo, screenshot, quit, timeout});
    options.process(app);

    SingleInstance instance;
    if (!instance.claim()) return 0;
    // The engine's update offer asks the user in a message box.
    kvInstallUpdateAlert();

    kvMainWndCtrl window;
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, &kvMainWndCtrl::reopen);
    window.show();

    DemoRun* run = nullptr;
    if (options.isSet(demo))
        run = new DemoRun(window, options.value(screenshot), options.isSet(quit), options.value(timeout).toInt(), &window);
    // Launch once the window is on screen: creating the engine may wait for the
    // HIN client to come up.
    QTimer::singleShot(0, &window, [&window, run] {
        window.applicationDidFinishLaunching();
        if (run) run->start();
    });
    return app.exec();
}
