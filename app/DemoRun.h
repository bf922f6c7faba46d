// The demonstration run of "./build.sh run": once the application has
// started, one automatic run (through the main panel's button) and then the
// write step, as soon as the engine takes it; afterwards a screenshot of the
// main window, and, when asked, the end of the application.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QString>

class QTimer;
class kvMainWndCtrl;

class DemoRun : public QObject {
    Q_OBJECT
public:
    // screenshot: the PNG file to write (none when empty); quit: end the
    // application afterwards, with exit status 0 when the run went through.
    DemoRun(kvMainWndCtrl& window, const QString& screenshot, bool quit, int timeoutSeconds,
            QObject* parent = nullptr);

    // Begins the run once the engine has started (at once when it has).
    void start();

private:
    void begin();
    void finish(int status);

    kvMainWndCtrl& window_;
    QString screenshot_;
    bool quit_;
    int timeoutSeconds_;
    QTimer* timer_ = nullptr;
    bool done_ = false;
};
