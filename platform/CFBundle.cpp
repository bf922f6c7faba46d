// STUB: bundles, URLs, preferred languages; constant strings and formatting.
#include "platform/CFBundle.h"

CFStringRef kvCFStringMakeConstantString(const char*) { return nullptr; }
CFStringRef CFStringCreateWithFormat(CFAllocatorRef, CFDictionaryRef, CFStringRef, ...) { return nullptr; }
CFBundleRef CFBundleGetMainBundle() { return nullptr; }
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef) { return nullptr; }
CFURLRef CFBundleCopyResourceURL(CFBundleRef, CFStringRef, CFStringRef, CFStringRef) { return nullptr; }
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef, CFStringRef) { return nullptr; }
CFStringRef CFBundleCopyLocalizedString(CFBundleRef, CFStringRef, CFStringRef, CFStringRef) { return nullptr; }
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef, CFURLPathStyle, Boolean) { return nullptr; }
CFStringRef CFURLCopyFileSystemPath(CFURLRef, CFURLPathStyle) { return nullptr; }
Boolean CFURLGetFileSystemRepresentation(CFURLRef, Boolean, UInt8*, CFIndex) { return 0; }
CFArrayRef CFLocaleCopyPreferredLanguages() { return nullptr; }
