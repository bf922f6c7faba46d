// What ties the application to the framework: the wrapper that holds the
// framework handle for the whole application, the handler that creates it and
// receives the engine's events, and the application-wide notifications.
//
// Threads: the application's objects live on the main thread (the GUI
// thread). The framework calls the application only through
// kvEventHandler::kvEvent, on the main thread, while the worker that raised
// the event waits; the main thread serves the framework's queue of such calls
// from the Qt event loop. Two kinds of calls leave the main thread, because
// they may wait minutes for the HIN client: the engine's start (kvNewInstance)
// and the HIN client's values (kvGetAsasLogins, kvGetAsasVersion). Each runs
// on a thread of its own that touches no object of the application; its
// result reaches the main thread as a queued call, and the handle is released
// only once no such thread uses it.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <memory>

#include "macosx/kvInterface.h"

class QSocketNotifier;
class QTimer;

// The application's own wrapper of the framework handle.
class Kolvan {
public:
    virtual ~Kolvan();  // releases the handle (kvRelease)
    __kvInstance* handle = nullptr;
};

// The wrapper of the application (made by the kvEventHandler), and its handle
// (null without a wrapper, while the engine starts, when it could not start,
// and once the application's end has begun).
extern Kolvan* kvP;
__kvInstance* kvHandle();

// The application's notifications, one object for the whole application;
// delivered at once on the main thread.
class kvNotifications : public QObject {
    Q_OBJECT
public:
    static kvNotifications& instance();

signals:
    void log();  // a line was appended to kvLogLines()
    void counter(int origin, int cur, int max, int level);
    void state(int origin, int cur, int max, int level);
    void updateHeader();
    void confUpdated();
    void stepEnded(int origin);  // a step's summary arrived
    // The engine's start has ended; started: the framework gave a handle.
    void engineStarted(bool started);
    // The HIN client's logins and version arrived (empty when it did not answer).
    void hinInfo(const QStringList& logins, const QString& version);
    // The application's end begins: nothing new is to be started.
    void ending();
};

// The lines of the event log, oldest first; kept for the life of the process.
QStringList& kvLogLines();

class kvEventHandler {
public:
    // How long the end of the application waits for a run to end (ms), and
    // for the start or a fetch of the HIN client's values. A run that waits
    // for the Trust Center's answer to an invoice ends that wait earlier
    // after the cancel (45 s), and notes the invoice in the day's log.
    static constexpr int kQuitWaitMs = 60000;
    static constexpr int kThreadWaitMs = 2000;
    // How often the event log tells, while the engine starts, how long the
    // start has waited for the HIN client.
    static constexpr int kStartReportMs = 30000;
    // Replaces kStartReportMs for handlers made later (tests).
    static void setStartReportInterval(int ms);

    // Creates the wrapper, writes the event log's line that the engine starts
    // and what it waits for, and starts the engine on a thread of its own;
    // returns at once. While the start goes, the event log tells every
    // kStartReportMs how long it has waited. When the start has ended,
    // response messages are switched on, the event log says that the engine
    // is ready or, when the HIN client was not found or does not answer, the
    // framework's warning about it, and "engineStarted" is sent. Every
    // "confUpdated" from then on fetches the HIN client's values ("hinInfo").
    kvEventHandler();
    // Ends as shutdown() does (when it has not run), then releases the handle.
    ~kvEventHandler();
    kvEventHandler(const kvEventHandler&) = delete;
    kvEventHandler& operator=(const kvEventHandler&) = delete;

    // Whether the engine started (the framework gave a handle).
    bool started() const;
    // Whether the start has not ended yet.
    bool starting() const;
    // Whether a run goes (and the end has not begun).
    bool runGoing() const;

    // Fetches the HIN client's logins and version on a thread of their own
    // (one fetch at a time: a request while one goes makes one more fetch
    // afterwards); they arrive as "hinInfo". Nothing without a handle.
    void requestHinInfo();

    // The end of the application (once; later calls do nothing): no result
    // of the start or of a fetch is taken any more, and the application's
    // calls get no handle (kvHandle); a run that goes is asked to stop and
    // waited for, up to waitMs, while the framework's queue is served (so the
    // file in hand settles: its answer read and logged, or its exchange
    // failed) and the application's windows are drawn (user input waits);
    // the start or a fetch that goes is waited for up to kThreadWaitMs
    // (longer only while a run is waited for). The handle is then released
    // when neither a run nor a fetch uses it; else it is left to the end of
    // the process.
    void shutdown(int waitMs = kQuitWaitMs);

    // After shutdown: whether a thread of the engine's start, a fetch or a run
    // may still be inside the framework (the process then ends without
    // running the static destructors under it).
    static bool frameworkBusyAtEnd();

    // The event callback (main thread).
    static void kvEvent(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, int32_t number,
                        CFStringRef file, CFStringRef text, void* user_data);

    struct Threads;  // what the handler shares with its threads

private:
    void engineStartEnded(__kvInstance* handle);
    void hinInfoArrived(const QStringList& logins, const QString& version);

    std::unique_ptr<QSocketNotifier> calls_;
    std::unique_ptr<QObject> receiver_;  // takes the threads' results on the main thread
    std::unique_ptr<QTimer> startReport_;
    QElapsedTimer startClock_;
    std::shared_ptr<Threads> threads_;
    bool startEnded_ = false;
    bool shutDown_ = false;
};

extern kvEventHandler* kvEH;

// The framework's getters and setters on the application's handle, with
// the strings converted.
namespace kvapp {
QString kvText(CFStringRef (*getter)(__kvInstance*));
QStringList kvList(CFArrayRef (*getter)(__kvInstance*));
int32_t kvSetText(int32_t (*setter)(__kvInstance*, CFStringRef), const QString& text);
// The diagnostic log of the framework ("kolvan.log" in its application-data
// folder).
QString DiagnosticLogPath();
}  // namespace kvapp
