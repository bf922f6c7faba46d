// Bundles, file URLs and the user's preferred languages, on Linux.
//
// A bundle is a folder of resources:
//   - the main bundle (the running program's): <folder of the executable>/
//     ../share/kolvan/ when that folder holds the resource asked for, else the
//     executable's own folder;
//   - the framework's bundle (identifier "ch.dorvel.kolvan"): the library's
//     resource folder, <folder of libkolvan>/../share/kolvan/ (the library found
//     through the loader, links resolved).
// Paths handed out are absolute, without "." or ".." components. The
// framework's information dictionary knows "CFBundleIdentifier" and
// "CFBundleVersion" (the project's version); the main bundle's knows nothing.
// Strings tables are "<table>.strings" files (UTF-8, the platform's text form:
// "key" = "value"; with C-style comments and the escapes \" \\ \n \t \r
// \Uxxxx) below "<lang>.lproj/" of the resource folder. The language is the
// first of the preferred languages, each tried as it stands ("fr-CH") and then
// as its first part ("fr"), for which the bundle has the table.
//
// The preferred languages: the entries of $LANGUAGE (a colon list), then
// $LC_ALL, $LC_MESSAGES and $LANG, in that order, each read as a language tag
// (codeset and modifier dropped, '_' written '-': "fr_CH.UTF-8" gives "fr-CH");
// unset and empty values count as none, so do "C" and "POSIX" (also with a
// codeset: "C.UTF-8"), and a tag that comes again is left out. All functions
// are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/CoreFoundation.h"
#include "platform/KvExport.h"
#include "platform/MacTypes.h"

typedef const struct kvCFBundle* CFBundleRef;
typedef const struct kvCFURL* CFURLRef;

typedef CFIndex CFURLPathStyle;
enum : CFURLPathStyle { kCFURLPOSIXPathStyle = 0 };

// The framework's bundle identifier.
inline constexpr char kvFrameworkBundleIdentifier[] = "ch.dorvel.kolvan";

// The functions from here to the namespace below are exported.
KV_EXPORT_BEGIN

// Not owned by the caller (never released). The main bundle always exists; the
// framework's bundle is found by its identifier, any other identifier gives null.
CFBundleRef CFBundleGetMainBundle();
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);

// The URL of the named resource (resourceType is appended as an extension when
// not null; subDirName a folder below the resources); null when there is none.
// Owned by the caller.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName);
// The value of the information dictionary (not owned); null when unknown.
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
// The translation of key in the table ("Localizable" when tableName is null or
// empty; the language chosen from the preferred languages), else value when it
// is not null and not empty, else key. A table that cannot be read as a whole
// has no translations. Owned by the caller.
CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value,
                                        CFStringRef tableName);

// File URLs (POSIX paths only; other styles give null). A relative path
// resolves against the working folder at the time the URL was made. Owned by the
// caller.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);
// The path as made, trailing '/' removed (relative stays relative).
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle);
// The path, NUL-terminated (resolved to an absolute one when asked); false when
// it does not fit.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                         UInt8* buffer, CFIndex maxBufLen);

// The user's preferred languages in the user's order (see above); an empty
// array when none is set. Owned by the caller.
CFArrayRef CFLocaleCopyPreferredLanguages();

KV_EXPORT_END

namespace dorvel {
namespace platform {

// The preferred languages, as CFLocaleCopyPreferredLanguages gives them.
std::vector<std::string> PreferredLanguages();
// One locale name read as a language tag; empty for none ("C", "POSIX", "").
std::string LanguageTag(const std::string& localeName);

}  // namespace platform
}  // namespace dorvel
