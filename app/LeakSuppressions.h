// Builds with AddressSanitizer: what stays allocated until the process ends
// by design, which the leak checker would report at every exit of the program:
//   - fontconfig's caches (Qt never calls FcFini), in every program that
//     shows a window, and libdbus's connection data on a desktop session;
//   - the framework's first diagnostic sink, made by the first record written
//     before the engine installs its own, which then takes its place.
// Include in the program's main file.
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
           "leak:libdbus-1.so\n"
           "leak:dorvel::log::Logger::getLogger\n";
}
#endif
