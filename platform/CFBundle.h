// Bundles, file URLs and the user's preferred languages, on Linux.
//
// A bundle is a folder of resources:
//   - the main bundle (the running program's): <folder of the executable>/
//     ../share/kolvan/ when that folder holds the resource asked for, else the
//     executable's own folder;
//   - the framework's bundle (identifier "ch.dorvel.kolvan"): the library's
//     resource folder, <folder of libkolvan>/../share/kolvan/.
// Its information dictionary knows "CFBundleIdentifier" and "CFBundleVersion"
// (the framework's version). Strings tables are "<table>.strings" files in the
// resource folder, in the platform's text form ("key" = "value";), one per
// language below "<lang>.lproj/".
#pragma once

#include <cstdint>

#include "platform/CoreFoundation.h"

typedef uint8_t UInt8;

typedef const struct kvCFBundle* CFBundleRef;
typedef const struct kvCFURL* CFURLRef;

typedef CFIndex CFURLPathStyle;
enum : CFURLPathStyle { kCFURLPOSIXPathStyle = 0 };

// Not owned by the caller (never released).
CFBundleRef CFBundleGetMainBundle();
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);

// The URL of the named resource (resourceType is appended as an extension when
// not null; subDirName a folder below the resources); null when there is none.
// Owned by the caller.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName);
// The value of the information dictionary (not owned); null when unknown.
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
// The translation of key in the table (the language chosen from the preferred
// languages), else value when it is not null and not empty, else key. Owned by
// the caller.
CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value,
                                        CFStringRef tableName);

// File URLs.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle);
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                         UInt8* buffer, CFIndex maxBufLen);

// The user's preferred languages in the user's order (LANGUAGE, a colon list,
// then LC_ALL, LC_MESSAGES, LANG, each read as a language tag: "fr_CH.UTF-8"
// gives "fr-CH"); an empty array when none is set. Owned by the caller.
CFArrayRef CFLocaleCopyPreferredLanguages();
