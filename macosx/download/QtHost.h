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
// display can be opened. One made here lives until the process exits: an
// exit handler then ends the download window's controller and deletes the
// QApplication, so that none of Qt's threads outlives main(). Null when there
// is none to be had: no display, another kind of Qt application, or not the
// main thread.
QApplication* WidgetApplication();

// When the QApplication was made here: registers the exit handler once more.
// Exit handlers and static objects go in the reverse order of their making,
// and Qt makes some of its globals only when first used (the animation timer
// of the progress bar, for one); the handler must run while those still stand.
// Each window operation calls this when it ends. Main thread.
void EndAtExitAfterThis();

}  // namespace kolvan
}  // namespace dorvel
