// One instance of the application per user: the first launch holds a lock
// file and listens on a local socket beside it, in the user's runtime folder
// ($XDG_RUNTIME_DIR, or Qt's private fallback); a later launch asks the first
// to bring its window to the front and ends. A first instance that is ending
// takes no such request any more: the later launch then waits for it to end
// (WaitForPreviousInstance) and starts as the first.
//
// The request is the line "activate"; the first instance answers "ok" when it
// came to the front, "ending" once its end has begun (or closes the
// connection unanswered).
//
// Main thread only.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QuitSignals;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        kFirst,      // this process is the first instance (it listens for later ones)
        kActivated,  // another one runs and was asked to come to the front
        kEnding,     // another one holds the lock but took no request: it is ending
    };

    // folder: where the lock and the socket live; empty: the runtime folder.
    explicit SingleInstance(const QString& folder = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    Claim claim();
    // Takes the lock when no instance holds it (any more) and listens as the
    // first instance; false while another one holds it.
    bool claimIfFree();
    // The end of this instance begins: it stops listening, and a request
    // that reaches it meanwhile is answered "ending".
    void beginEnd();
    // Gives the lock up (the process ends; a later launch may start).
    void release();

    QString lockPath() const;
    QString socketPath() const;

signals:
    void activationRequested();

private:
    void listen();

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    bool ending_ = false;
};

// Waits until the instance that is ending has gone and this one holds the
// lock (kClaimed), showing a small window that says so meanwhile; kTimedOut
// when waitMs pass first, kGivenUp when the user gives the wait up in that
// window or quit sends a request to quit.
enum class PreviousWait { kClaimed, kTimedOut, kGivenUp };
PreviousWait WaitForPreviousInstance(SingleInstance& instance, int waitMs, QuitSignals* quit = nullptr);
