// The signals that end the application (SIGTERM, SIGINT, SIGHUP) turned into
// a request to quit on the main thread: the handler only writes the signal's
// number to a socket pair, which the Qt event loop watches; the quit itself
// (the run asked to stop and waited for, the handle released) then goes as
// from the menu.
//
// Main thread. The handlers are installed with the first object and stay for
// the life of the process; a signal while no object watches is dropped.
#pragma once

#include <QObject>

class QSocketNotifier;

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; a signal that came before the event loop runs is
    // answered once it does.
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Whether the handlers are in place (the socket pair could be made).
    bool installed() const { return notifier_ != nullptr; }

signals:
    // One of the signals came (its number).
    void quitRequested(int signal);

private:
    QSocketNotifier* notifier_ = nullptr;
};
