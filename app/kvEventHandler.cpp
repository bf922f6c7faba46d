#include "app/kvEventHandler.h"

#include <poll.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/CFText.h"
#include "app/EventBridge.h"
#include "app/Strings.h"
#include "platform/CoreServices.h"

Kolvan* kvP = nullptr;
kvEventHandler* kvEH = nullptr;

Kolvan::~Kolvan() { kvRelease(handle); }

__kvInstance* kvHandle() { return kvP ? kvP->handle : nullptr; }

kvNotifications& kvNotifications::instance() {
    static kvNotifications notifications;
    return notifications;
}

QStringList& kvLogLines() {
    static QStringList lines;
    return lines;
}

namespace {

// The bridge's results become the application's notifications.
class NotificationSink : public kvapp::BridgeSink {
public:
    void Line(const QString& line) override {
        kvLogLines().append(line);
        emit kvNotifications::instance().log();
    }
    void Counter(int origin, int cur, int max, int level) override {
        emit kvNotifications::instance().counter(origin, cur, max, level);
    }
    void State(int origin, int cur, int max, int level) override {
        emit kvNotifications::instance().state(origin, cur, max, level);
    }
    void StepEnded(int origin) override { emit kvNotifications::instance().stepEnded(origin); }
};

kvapp::kvEventBridge& Bridge() {
    static NotificationSink sink;
    static kvapp::kvEventBridge bridge(sink, [] { return kvGetDebug(kvHandle()) != 0; });
    return bridge;
}

}  // namespace

struct kvEventHandler::Threads {
    std::mutex mutex;
    // Where results go; null once the handler takes none any more.
    QObject* receiver = nullptr;
    bool starting = false;    // the start's thread is inside kvNewInstance
    bool fetching = false;    // a fetch's thread uses the handle
    bool fetchAgain = false;  // one more fetch was asked for meanwhile
    __kvInstance* orphan = nullptr;  // a start's handle that came after the end began
};

namespace {

std::atomic<bool> busy_at_end{false};
int start_report_interval_ms = kvEventHandler::kStartReportMs;

void AppendLogLine(const QString& line) {
    kvLogLines().append(line);
    emit kvNotifications::instance().log();
}

}  // namespace

kvEventHandler::kvEventHandler() : receiver_(std::make_unique<QObject>()), threads_(std::make_shared<Threads>()) {
    // Calls that workers queue for the main thread run from the event loop.
    const int fd = kvGetMainThreadCallFd();
    if (fd >= 0) {
        calls_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(calls_.get(), &QSocketNotifier::activated, [] { kvProcessMainThreadCalls(); });
    }
    kvP = new Kolvan;
    QObject::connect(&kvNotifications::instance(), &kvNotifications::confUpdated, receiver_.get(),
                     [this] { requestHinInfo(); });
    AppendLogLine(kvapp::Localized("Kolvan wird gestartet und wartet auf den HIN Client …"));
    // While the start waits, the event log tells how long it has waited.
    startReport_ = std::make_unique<QTimer>();
    startClock_.start();
    QObject::connect(startReport_.get(), &QTimer::timeout, receiver_.get(), [this] {
        if (startEnded_ || shutDown_) return;
        AppendLogLine(kvapp::FillPlaceholders(
            kvapp::Localized("Kolvan wartet seit %@ s auf den HIN Client (höchstens etwa zwei Minuten) …"),
            {QString::number((startClock_.elapsed() + 500) / 1000)}));
    });
    startReport_->start(start_report_interval_ms);

    threads_->receiver = receiver_.get();
    threads_->starting = true;
    std::shared_ptr<Threads> threads = threads_;
    kvEventHandler* self = this;
    try {
        std::thread([threads, self] {
            __kvInstance* handle = kvNewInstance(&kvEventHandler::kvEvent, nullptr);
            std::lock_guard<std::mutex> lock(threads->mutex);
            threads->starting = false;
            // The receiver belongs to the handler: while it lives, so does self.
            if (threads->receiver)
                QMetaObject::invokeMethod(
                    threads->receiver, [self, handle] { self->engineStartEnded(handle); }, Qt::QueuedConnection);
            else
                threads->orphan = handle;  // the application ends: its end releases it
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the start goes on the main thread, as it did once.
        threads_->starting = false;
        QMetaObject::invokeMethod(
            receiver_.get(), [this] { engineStartEnded(kvNewInstance(&kvEventHandler::kvEvent, nullptr)); },
            Qt::QueuedConnection);
    }
}

kvEventHandler::~kvEventHandler() {
    shutdown();
    calls_.reset();
}

void kvEventHandler::engineStartEnded(__kvInstance* handle) {
    if (shutDown_) {
        // Arrived after the end began: nothing uses it yet.
        if (handle) kvRelease(handle);
        return;
    }
    startEnded_ = true;
    startReport_.reset();
    kvP->handle = handle;
    if (handle) {
        kvSetResponseMessagesEnabled(handle, true);
        // Without a HIN client nothing can be sent: said as the framework's
        // warning about it, in place of being ready.
        const QString problem = kvapp::TakeCF(kvGetAsasProblem(handle));
        if (problem.isEmpty())
            AppendLogLine(kvapp::Localized("Kolvan ist bereit."));
        else
            Bridge().Event(mlWarning, mcAsas, moPReader, 16, QString(), problem);
    } else {
        AppendLogLine(kvapp::Localized("Kolvan konnte nicht gestartet werden."));
    }
    emit kvNotifications::instance().engineStarted(handle != nullptr);
}

bool kvEventHandler::starting() const { return !startEnded_ && !shutDown_; }

void kvEventHandler::requestHinInfo() {
    __kvInstance* handle = kvHandle();
    if (!handle || shutDown_) return;
    {
        std::lock_guard<std::mutex> lock(threads_->mutex);
        if (threads_->fetching) {
            threads_->fetchAgain = true;
            return;
        }
        threads_->fetching = true;
    }
    std::shared_ptr<Threads> threads = threads_;
    kvEventHandler* self = this;
    try {
        std::thread([threads, self, handle] {
            const QStringList logins = kvapp::TakeCF(kvGetAsasLogins(handle));
            const QString version = kvapp::TakeCF(kvGetAsasVersion(handle));
            std::lock_guard<std::mutex> lock(threads->mutex);
            threads->fetching = false;
            if (threads->receiver)
                QMetaObject::invokeMethod(
                    threads->receiver, [self, logins, version] { self->hinInfoArrived(logins, version); },
                    Qt::QueuedConnection);
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(threads_->mutex);
        threads_->fetching = false;
    }
}

void kvEventHandler::hinInfoArrived(const QStringList& logins, const QString& version) {
    if (shutDown_) return;
    emit kvNotifications::instance().hinInfo(logins, version);
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(threads_->mutex);
        std::swap(again, threads_->fetchAgain);
    }
    if (again) requestHinInfo();
}

void kvEventHandler::shutdown(int waitMs) {
    if (shutDown_) return;
    shutDown_ = true;
    startReport_.reset();
    {
        std::lock_guard<std::mutex> lock(threads_->mutex);
        threads_->receiver = nullptr;
    }
    // From here on the application's calls get no handle: nothing it does
    // while the end waits (an event's step, a timer) starts a run or changes
    // a setting. The end itself keeps the handle.
    Kolvan* wrapper = kvP;
    kvP = nullptr;
    __kvInstance* handle = wrapper ? wrapper->handle : nullptr;
    const bool cancelled = handle && kvIsRunning(handle);
    if (cancelled) kvCancel(handle);
    // Until the run has ended (a fetch or the start that answer soon are
    // waited for as well; one that waits for the HIN client is left): the
    // run's events reach the main thread while its worker waits, so the queue
    // is served meanwhile.
    auto runGoing = [&] { return handle && kvIsRunning(handle); };
    auto threadsGoing = [&] {
        std::lock_guard<std::mutex> lock(threads_->mutex);
        return threads_->fetching || threads_->starting;
    };
    QElapsedTimer clock;
    clock.start();
    const int fd = kvGetMainThreadCallFd();
    while ((runGoing() && clock.elapsed() < waitMs) || (threadsGoing() && clock.elapsed() < kThreadWaitMs)) {
        if (fd >= 0) {
            pollfd ready{fd, POLLIN, 0};
            ::poll(&ready, 1, 20);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kvProcessMainThreadCalls();
        // The window that says what the end waits for is drawn meanwhile;
        // what the user does waits for the end.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
    }
    const bool runLeft = runGoing();
    if (runLeft)
        std::fprintf(stderr, "KolvanTamber: the run did not end within %d s; the application ends while it goes\n",
                     waitMs / 1000);
    bool fetching = false, starting = false;
    __kvInstance* orphan = nullptr;
    {
        std::lock_guard<std::mutex> lock(threads_->mutex);
        fetching = threads_->fetching;
        starting = threads_->starting;
        std::swap(orphan, threads_->orphan);
    }
    // A start that ended meanwhile: nothing uses its handle.
    if (orphan) kvRelease(orphan);
    busy_at_end = runLeft || fetching || starting;
    // A handle that a run or a fetch still uses is left to the end of the
    // process: releasing it would let the run go on unseen, or free what the
    // fetch reads.
    if (wrapper && (runLeft || fetching)) wrapper->handle = nullptr;
    delete wrapper;
}

bool kvEventHandler::frameworkBusyAtEnd() { return busy_at_end; }

void kvEventHandler::setStartReportInterval(int ms) { start_report_interval_ms = ms; }

bool kvEventHandler::started() const { return kvHandle() != nullptr; }

bool kvEventHandler::runGoing() const { return kvHandle() && kvIsRunning(kvHandle()); }

void kvEventHandler::kvEvent(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, int32_t number,
                             CFStringRef file, CFStringRef text, void*) {
    Bridge().Event(level, cls, origin, number, kvapp::FromCF(file), kvapp::FromCF(text));
}

namespace kvapp {

QString kvText(CFStringRef (*getter)(__kvInstance*)) { return TakeCF(getter(kvHandle())); }

QStringList kvList(CFArrayRef (*getter)(__kvInstance*)) { return TakeCF(getter(kvHandle())); }

int32_t kvSetText(int32_t (*setter)(__kvInstance*, CFStringRef), const QString& text) {
    CFText string(text);
    return setter(kvHandle(), string.get());
}

QString DiagnosticLogPath() {
    FSRef ref{};
    UInt8 path[sizeof ref.path] = {};
    QString base;
    if (FSFindFolder(kUserDomain, kApplicationSupportFolderType, kDontCreateFolder, &ref) == noErr &&
        FSRefMakePath(&ref, path, sizeof path) == noErr)
        base = QString::fromUtf8(reinterpret_cast<const char*>(path));
    else
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(base).filePath(QStringLiteral("Dorvel/kolvan-tamber/kolvan.log"));
}

}  // namespace kvapp
