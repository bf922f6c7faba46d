/* The framework's window operations over Qt 6 (library kolvan_download, kept
 * apart from libkolvan so that the framework itself needs no Qt at run time):
 * the download window and the update offer's alert.
 *
 * Threads: main thread only (the process's initial thread). When the process
 * has no QApplication yet, the first call creates one, which then lives as long
 * as the process.
 */
#pragma once

#include <stdint.h>

#include "platform/KvExport.h"

extern "C" {

/* Both functions are exported from libkolvan_download (platform/KvExport.h). */
KV_EXPORT_BEGIN

/* Downloads url into the file at path while a small window shows the state
 * ("Connecting...", "Downloading...", "Done!", "Error...") and the progress;
 * serves the main thread's event loop until the download has ended. The file
 * at path is replaced only by a complete download: after a failure it is as
 * before. Answers 0 when the download has ended (successfully or not), 1 when
 * there is no window to show it in (no display can be opened, not called on the
 * main thread, or another download of this window is under way). */
int16_t doDownload(const char* url, const char* path);

/* Shows the engine's update offer from now on as a message box with the
 * offer's text (shown literally) and the buttons upgrade and later; without
 * this call the offer answers "later" without asking. Call it once on the main
 * thread, after creating the application's QApplication. */
void kvInstallUpdateAlert(void);

KV_EXPORT_END

}  // extern "C"
