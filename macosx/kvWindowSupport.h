/* What the framework offers its window library (kolvan_download, in
 * macosx/download/) beyond the C interface: the one registration through which
 * the engine asks the update offer's question in a window, and the diagnostic
 * log for the library's own records. Not for applications: they call
 * kvInstallUpdateAlert of macosx/download/kvDownload.h.
 *
 * C linkage, exported from libkolvan (platform/KvExport.h); the window library
 * reaches the engine through nothing else.
 */
#pragma once

#include <stdint.h>

#include "platform/KvExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The update offer's question: the title, the Trust Center's text (to be shown
 * literally, never as markup) and the labels of the upgrade and later buttons,
 * each UTF-8; nonzero when the user chose upgrade. Called on the main thread. */
typedef int32_t (*kvUpdateAlertPresenter)(const char* title, const char* text,
                                          const char* upgrade, const char* later);

KV_EXPORT_BEGIN

/* From now on the engine asks the update offer through presenter; null: it
 * answers "later" without asking. Any thread. */
void kvSetUpdateAlertPresenter(kvUpdateAlertPresenter presenter);

/* Writes one record to the framework's diagnostic log, as the engine writes its
 * own: level 1 debug, 2 info, 3 warning, 4 error; the header names the source
 * unit and line ("download_ctrl" and 102 give "download_ctrl.cpp(102): ").
 * Null texts are written as empty ones. Any thread; never throws. */
void kvWriteDiagnosticRecord(int32_t level, const char* unit, int32_t line, const char* text);

KV_EXPORT_END

#ifdef __cplusplus
}  // extern "C"
#endif
