#include "app/DemoRun.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QPushButton>
#include <QTextStream>
#include <QTimer>

#include "app/kvEventHandler.h"
#include "app/kvMainCtrl.h"
#include "app/kvMainWndCtrl.h"
#include "macosx/kvInterface.h"

DemoRun::DemoRun(kvMainWndCtrl& window, const QString& screenshot, bool quit, int timeoutSeconds, QObject* parent)
    : QObject(parent), window_(window), screenshot_(screenshot), quit_(quit), timeoutSeconds_(timeoutSeconds) {
    // The application ends before the run does: nothing more is started.
    connect(&kvNotifications::instance(), &kvNotifications::ending, this, [this] {
        done_ = true;
        for (QTimer* timer : findChildren<QTimer*>()) timer->stop();
        disconnect(&kvNotifications::instance(), &kvNotifications::stepEnded, this, nullptr);
    });
}

// Call this from within the running event loop: a failed start can reach QCoreApplication::exit at
// once, which has no effect before exec().
void DemoRun::start() {
    // The engine starts behind the window: the run begins once it is there.
    if (kvEH && kvEH->starting()) {
        // Single shot, so that a later engineStarted signal cannot begin a second run.
        connect(&kvNotifications::instance(), &kvNotifications::engineStarted, this, &DemoRun::begin,
                Qt::SingleShotConnection);
        return;
    }
    begin();
}

void DemoRun::begin() {
    QTextStream err(stderr);
    if (!kvEH || !kvEH->started()) {
        err << "KolvanTamber: the engine did not start; see " << kvapp::DiagnosticLogPath() << Qt::endl;
        finish(1);
        return;
    }
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] {
        QTextStream(stderr) << "KolvanTamber: the demonstration run did not end in time" << Qt::endl;
        finish(2);
    });
    timer_->start(timeoutSeconds_ * 1000);
    // The send step's summary arrives while its run still holds the engine:
    // the write step is asked for until the engine takes it.
    auto* write = new QTimer(this);
    write->setInterval(200);
    connect(write, &QTimer::timeout, this, [this, write] {
        const int32_t result = kvWrite(kvHandle());
        // Busy keeps the timer going, with the next try 200 ms later; any other result ends the
        // polling.
        if (result == kvBusy) return;
        write->stop();
        if (result != kvOK) {
            QTextStream(stderr) << "KolvanTamber: the write step did not start (" << result << ")" << Qt::endl;
            finish(4);
        }
    });
    // Connected before the click below, so that no step end is missed.
    connect(&kvNotifications::instance(), &kvNotifications::stepEnded, this, [this, write](int origin) {
        if (origin == moPSender) write->start();
        else if (origin == moPWriter) finish(0);
    });
    window_.mainPanel()->button(kvMainCtrl::kAuto)->click();
}

void DemoRun::finish(int status) {
    // The first outcome counts: the step signals stay connected, and a later one must not save or
    // exit again.
    if (done_) return;
    done_ = true;
    if (timer_) timer_->stop();
    if (!screenshot_.isEmpty()) {
        if (window_.grab().save(screenshot_, "PNG"))
            QTextStream(stdout) << "KolvanTamber: screenshot written to " << screenshot_ << Qt::endl;
        else {
            QTextStream(stderr) << "KolvanTamber: could not write the screenshot " << screenshot_ << Qt::endl;
            // A failed screenshot changes only a success; earlier failures (1 no engine, 2
            // timeout, 4 write step refused) keep their status.
            if (status == 0) status = 3;
        }
    }
    if (quit_) QCoreApplication::exit(status);
}
