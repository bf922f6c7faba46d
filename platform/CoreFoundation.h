// A small Core Foundation layer of our own: reference-counted strings, numbers,
// Booleans and arrays, and file-backed preferences. Only what the framework uses
// is here, under the names its C interface exposes.
//
// Preferences live in XML property lists under $XDG_CONFIG_HOME (else
// $HOME/.config), folder "kolvan":
//   current user, any host:  kolvan/<domain>.plist
//   any user, current host:  kolvan/ByHost/<domain>.<host name>.plist
// Other user/host combinations are not kept (reads find nothing, writes are
// refused). Values set are visible in the process at once; a synchronise merges
// them into the file (written to a temporary file, then renamed) and picks up what
// other processes stored. All functions are safe to call from any thread.
//
// The header serves C (C11) and C++ callers alike; the functions have C linkage.
// Only the preferences' file path below is for C++ alone.
#pragma once

#include <stdint.h>

#include "platform/KvExport.h"

#ifdef __cplusplus
#include <string>

extern "C" {
#endif

typedef unsigned char Boolean;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef uint32_t CFStringEncoding;

typedef const void* CFTypeRef;
typedef CFTypeRef CFPropertyListRef;
typedef const struct kvCFAllocator* CFAllocatorRef;
typedef const struct kvCFString* CFStringRef;
typedef const struct kvCFNumber* CFNumberRef;
typedef const struct kvCFBoolean* CFBooleanRef;
typedef const struct kvCFArray* CFArrayRef;
typedef struct kvCFArray* CFMutableArrayRef;

#ifdef __cplusplus
#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)
#else
#define kCFAllocatorDefault ((CFAllocatorRef) 0)
#endif

// The constants of an enumeration: of the given type in C++, plain int constants
// in C (every value here fits an int).
#ifdef __cplusplus
#define KV_CF_ENUM(type) enum : type
#else
#define KV_CF_ENUM(type) enum
#endif

KV_CF_ENUM(CFStringEncoding) {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingISOLatin1 = 0x0201,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};

typedef CFIndex CFNumberType;
KV_CF_ENUM(CFNumberType) {
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat64Type = 6,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberDoubleType = 13,
    kCFNumberCFIndexType = 14,
};

// Every function and constant from here to the end of the C block is exported.
KV_EXPORT_BEGIN

// --- every object -----------------------------------------------------------
CFTypeRef CFRetain(CFTypeRef object);  // null is passed through
void CFRelease(CFTypeRef object);      // null is ignored
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
// Same type and same value (arrays element by element).
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

CFTypeID CFStringGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);

// --- strings (held as UTF-8) -------------------------------------------------
// Null when the bytes are not valid in the encoding (UTF-8, ASCII, ISO-8859-1).
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cString,
                                      CFStringEncoding encoding);
// Length in UTF-16 code units, as on the platform.
CFIndex CFStringGetLength(CFStringRef string);
// Bytes that CFStringGetCString may need for length code units, without the NUL.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text with a terminating NUL; false when the object is no string, the
// buffer is too small or a character has no form in the encoding.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
// The held UTF-8 text for kCFStringEncodingUTF8, else null.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);

// A string that lives as long as the process (one per distinct text).
CFStringRef kvCFStringMakeConstantString(const char* cString);
#define CFSTR(cString) kvCFStringMakeConstantString("" cString "")

typedef const struct kvCFDictionary* CFDictionaryRef;
// printf-style formatting of UTF-8 text in which "%@" stands for an object
// argument (a string's text; a number's or Boolean's value; "(null)" for null),
// with the flags, width and precision of "%s"; formatOptions is ignored. Null
// when the format is null, holds a conversion that is not known ("%n", "%lc",
// "%ls", positional arguments) or the result is not UTF-8.
CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...);

// --- numbers -----------------------------------------------------------------
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* valuePtr);
CFNumberType CFNumberGetType(CFNumberRef number);
// Converts into the requested type; false when the value had to be changed.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr);

// --- Booleans ----------------------------------------------------------------
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// --- arrays ------------------------------------------------------------------
typedef const void* (*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef struct CFArrayCallBacks {
    CFIndex version;
    CFArrayRetainCallBack retain;
    CFArrayReleaseCallBack release;
    const void* copyDescription;
    const void* equal;
} CFArrayCallBacks;
// Retains what goes in, releases what goes out. Null callbacks keep the values as
// plain pointers.
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
CFArrayRef CFArrayCreateCopy(CFAllocatorRef alloc, CFArrayRef array);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// --- preferences -------------------------------------------------------------
extern const CFStringRef kCFPreferencesAnyUser;
extern const CFStringRef kCFPreferencesCurrentUser;
extern const CFStringRef kCFPreferencesAnyHost;
extern const CFStringRef kCFPreferencesCurrentHost;

// The application's values: current user, any host.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID);
// A null value removes the key.
void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value,
                              CFStringRef applicationID);
Boolean CFPreferencesAppSynchronize(CFStringRef applicationID);
// A Boolean, or a number read as not zero.
Boolean CFPreferencesGetAppBooleanValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat);
// A number with an integral value.
CFIndex CFPreferencesGetAppIntegerValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat);

CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID,
                                         CFStringRef userName, CFStringRef hostName);
void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value,
                           CFStringRef applicationID, CFStringRef userName,
                           CFStringRef hostName);
Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName,
                                 CFStringRef hostName);

KV_EXPORT_END

#ifdef __cplusplus
}  // extern "C"

namespace dorvel {
namespace platform {

// The property-list file behind one domain and scope; empty for a scope that is
// not kept or when no configuration folder can be found.
std::string PreferencesFilePath(const std::string& applicationID, CFStringRef userName,
                                CFStringRef hostName);

}  // namespace platform
}  // namespace dorvel
#endif  // __cplusplus
