// What ties the application to the framework: the wrapper that holds the
// framework handle for the whole application, the handler that creates it and
// receives the engine's events, and the application-wide notifications.
//
// Everything here lives on the main thread. The framework calls the
// application only through kvEventHandler::kvEvent, on the main thread, while
// the worker that raised the event waits; the main thread serves the
// framework's queue of such calls from the Qt event loop.
#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

#include "macosx/kvInterface.h"

class QSocketNotifier;

// The application's own wrapper of the framework handle.
class Kolvan {
public:
    virtual ~Kolvan();  // releases the handle (kvRelease)
    __kvInstance* handle = nullptr;
};

// The wrapper of the application (made by the kvEventHandler), and its handle
// (null without a wrapper or when the engine could not start).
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
};

// The lines of the event log, oldest first; kept for the life of the process.
QStringList& kvLogLines();

class kvEventHandler {
public:
    // Creates the wrapper and the framework handle (which may wait while the
    // framework starts the HIN client) and switches response messages on.
    kvEventHandler();
    // Releases the handle.
    ~kvEventHandler();
    kvEventHandler(const kvEventHandler&) = delete;
    kvEventHandler& operator=(const kvEventHandler&) = delete;

    // Whether the engine started (the framework gave a handle).
    bool started() const;

    // The event callback (main thread).
    static void kvEvent(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, int32_t number,
                        CFStringRef file, CFStringRef text, void* user_data);

private:
    std::unique_ptr<QSocketNotifier> calls_;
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
