// Builds with AddressSanitizer: system libraries that keep memory until the
// process ends, which the leak checker would report at every exit of a program
// that shows a window: fontconfig's caches (Qt never calls FcFini) and
// libdbus's connection data on a desktop session. Include in the program's
// main file.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KOLVAN_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLVAN_WITH_ASAN 1
#endif
#endif

#ifdef KOLVAN_WITH_ASAN
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
#endif
