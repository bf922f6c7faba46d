// Builds with AddressSanitizer: fontconfig keeps its caches until the process
// ends (Qt never calls FcFini), which the leak checker would report at every
// exit of a program that shows a window. Include in the program's main file.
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
    return "leak:libfontconfig.so\n";
}
#endif
