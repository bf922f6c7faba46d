// The QApplication that the window operations show their windows in. Main thread.
#pragma once

class QApplication;

namespace dorvel {
namespace kolvan {

// Whether the calling thread is the main thread (the process's initial thread,
// whose thread id is the process id).
bool OnMainThread();

// Whether a display can be opened for the platform that Qt would choose
// (QT_QPA_PLATFORM, else xcb): the off-screen platforms always, xcb when the X
// server of DISPLAY accepts a connection.
bool DisplayAvailable();

// The process's QApplication: the one that exists, else a new one when a
// display can be opened (kept for the life of the process). Null when there is
// none to be had: no display, another kind of Qt application, or not the main
// thread.
QApplication* WidgetApplication();

}  // namespace kolvan
}  // namespace dorvel
