#include "app/kvEventHandler.h"

#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>

#include "app/CFText.h"
#include "app/EventBridge.h"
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

kvEventHandler::kvEventHandler() {
    // Calls that workers queue for the main thread run from the event loop.
    const int fd = kvGetMainThreadCallFd();
    if (fd >= 0) {
        calls_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(calls_.get(), &QSocketNotifier::activated, [] { kvProcessMainThreadCalls(); });
    }
    auto* wrapper = new Kolvan;
    wrapper->handle = kvNewInstance(&kvEventHandler::kvEvent, this);
    kvP = wrapper;
    kvSetResponseMessagesEnabled(kvP->handle, true);
}

kvEventHandler::~kvEventHandler() {
    calls_.reset();
    Kolvan* wrapper = kvP;
    kvP = nullptr;
    delete wrapper;
}

bool kvEventHandler::started() const { return kvHandle() != nullptr; }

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
