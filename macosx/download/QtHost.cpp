#include "macosx/download/QtHost.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <cstdlib>

#include "macosx/download/DownloadCtrl.h"

namespace dorvel {
namespace kolvan {

namespace {

bool XServerAnswers() {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return ok;
}

// One entry of QT_QPA_PLATFORM: the name before its options.
bool PlatformUsable(const QByteArray& entry) {
    const QByteArray name = entry.split(':').first().trimmed();
    if (name.isEmpty() || name == "xcb") return XServerAnswers();
    if (name == "offscreen" || name == "minimal" || name == "vnc") return true;
    // Other platforms are tried by Qt itself; their display is their own business.
    return name != "wayland" || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

QApplication* own_application = nullptr;  // made here; main thread

// At exit, before the static objects that stood at its last registration go
// (EndAtExitAfterThis): the window first, while its QApplication stands, then
// the QApplication.
void EndOwnApplication() {
    if (!own_application || !OnMainThread()) return;
    DownloadCtrl::EndShared();
    QApplication* app = own_application;
    own_application = nullptr;
    delete app;
}

}  // namespace

bool OnMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

bool DisplayAvailable() {
    const QByteArray platforms = qgetenv("QT_QPA_PLATFORM");
    if (platforms.isEmpty()) return XServerAnswers();
    // Qt tries the entries in order.
    for (const QByteArray& entry : platforms.split(';'))
        if (PlatformUsable(entry)) return true;
    return false;
}

QApplication* WidgetApplication() {
    if (QCoreApplication* existing = QCoreApplication::instance())
        return qobject_cast<QApplication*>(existing);
    if (!OnMainThread() || !DisplayAvailable()) return nullptr;
    static int argc = 1;
    static char name[] = "kolvan";
    static char* argv[] = {name, nullptr};
    own_application = new QApplication(argc, argv);
    EndAtExitAfterThis();
    return own_application;
}

void EndAtExitAfterThis() {
    // The handler does its work once, at the registration that runs first.
    if (own_application && OnMainThread()) std::atexit(EndOwnApplication);
}

}  // namespace kolvan
}  // namespace dorvel
