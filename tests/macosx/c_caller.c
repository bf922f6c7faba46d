/* A caller written in C: the public header compiles as C11 and the framework's
 * functions are found by their C names. Exits 0 when every check holds, else
 * prints the failed check and exits 1. */
#include "macosx/kvInterface.h"

#include <stdio.h>
#include <string.h>

#define CHECK(condition)                                                \
    do {                                                                \
        if (!(condition)) {                                             \
            fprintf(stderr, "line %d: failed: %s\n", __LINE__, #condition); \
            return 1;                                                   \
        }                                                               \
    } while (0)

_Static_assert(sizeof(tagMsgLevel) == 4 && sizeof(tagMsgClass) == 4 && sizeof(tagMsgOrigin) == 4,
               "the enumerations are 32 bits wide");
_Static_assert(sizeof(Boolean) == 1, "Booleans are one byte");

static void OnEvent(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, int32_t code,
                    CFStringRef subject, CFStringRef text, void* user_data) {
    (void)level;
    (void)cls;
    (void)origin;
    (void)code;
    (void)subject;
    (void)text;
    (void)user_data;
}

int main(void) {
    const char* text = "Gr\xc3\xbc" "ezi";
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
    CHECK(s != NULL);
    CHECK(CFStringGetLength(s) == 6);
    char buffer[16];
    CHECK(CFStringGetCString(s, buffer, (CFIndex)sizeof buffer, kCFStringEncodingUTF8));
    CHECK(strcmp(buffer, text) == 0);
    CHECK(CFGetRetainCount(s) == 1);
    CFRelease(s);
    CHECK(CFStringGetLength(CFSTR("abc")) == 3);

    CHECK(kvGetMainThreadCallFd() >= 0);
    kvProcessMainThreadCalls();

    kvEventCallback callback = OnEvent;
    CHECK(callback != NULL);
    CHECK(kvRelease(NULL) == 1000);
    CHECK(kvSetDebug(NULL, 1) == 1000);
    CHECK(kvGetKolvanVersion(NULL) == NULL);
    CHECK(mlFatal == 4 && mcCount == 3 && moPWriter == 8);
    CHECK(kvOK == 0 && kvBadHandle == 1000 && kvBusy == 1001 && kvNoThread == 1002 &&
          kvRefused == 1002 && kvNotStored == 1003);
    CHECK(kvRelease(NULL) == kvBadHandle);
    return 0;
}
