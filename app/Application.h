// The application's whole run, as its program starts it: the options, one
// instance per user (a launch while the one before is still ending waits for
// it, with a window that says so), the main window shown at once and the
// engine started behind it, the signals that end it, and its end (a run that
// goes is asked to stop and waited for before the handle is released).
//
// Main thread.
#pragma once

namespace kvapp {

// Runs KolvanTamber with the program's arguments; its exit status (0 when it
// was ended from its menu, its session or a signal).
int RunApplication(int argc, char** argv);

}  // namespace kvapp
