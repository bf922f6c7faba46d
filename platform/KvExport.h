/* What libkolvan exports. The framework is built with hidden visibility
 * (-fvisibility=hidden, -fvisibility-inlines-hidden): only what is marked here
 * leaves the shared library, and everything else stays inside it. Marked are
 * the C interface (macosx/kvInterface.h), the platform's stand-ins of the
 * system interfaces its callers use with it (CoreFoundation.h, CFBundle.h,
 * CoreServices.h, Gestalt.h), the framework's services for its window library
 * (macosx/kvWindowSupport.h), and the window library's own interface
 * (macosx/download/kvDownload.h).
 *
 *   KV_EXPORT                         one declaration
 *   KV_EXPORT_BEGIN ... KV_EXPORT_END every declaration between the two
 */
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define KV_EXPORT __attribute__((visibility("default")))
#define KV_EXPORT_BEGIN _Pragma("GCC visibility push(default)")
#define KV_EXPORT_END _Pragma("GCC visibility pop")
#else
#define KV_EXPORT
#define KV_EXPORT_BEGIN
#define KV_EXPORT_END
#endif
