// Linux stand-ins for the few Core Services and process calls the framework
// uses: locating the user's special folders and the running executable.
//
// The special folders follow the XDG base directory conventions, so they can be
// redirected through HOME and the XDG_* variables:
//   Application Support  $XDG_DATA_HOME, else $HOME/.local/share
//   Documents            $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR entry of
//                        $XDG_CONFIG_HOME/user-dirs.dirs (default config folder
//                        $HOME/.config), else $HOME/Documents
//   Temporary items      $TMPDIR, else /tmp
// HOME falls back to the user database when it is not set.
#pragma once

#include <cstdint>

#include "platform/KvExport.h"
#include "platform/MacTypes.h"

enum : OSErr {
    fnfErr = -43,  // the folder does not exist (and was not to be created)
    dirNFErr = -120,
};

enum : OSStatus {
    kFSPathTooLongErr = -2110,  // the path does not fit the caller's buffer
};

enum : short {
    kUserDomain = -32763,
};

enum : OSType {
    kApplicationSupportFolderType = 0x61737570,  // 'asup'
    kDocumentsFolderType = 0x646f6373,           // 'docs'
    kTemporaryFolderType = 0x74656d70,           // 'temp'
};

enum : Boolean {
    kDontCreateFolder = 0,
    kCreateFolder = 1,
};

// A located folder. Here it simply carries the folder's absolute path.
struct FSRef {
    char path[4096];
};

// Locates a special folder of the given domain (only kUserDomain is known) and,
// with createFolder set, creates it with its missing parents (mode 0700) when it
// does not exist. Answers noErr, paramErr (unknown domain or type, null ref),
// fnfErr (missing and not to be created, or no home folder) or dirNFErr (the
// folder could not be created, or the path names something else than a folder).
KV_EXPORT OSErr FSFindFolder(short vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef);

// Copies the folder's path, NUL-terminated, into path (maxPathSize bytes).
// Answers noErr, paramErr or kFSPathTooLongErr.
KV_EXPORT OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize);

// The full path of the executable of process pid, NUL-terminated, into buffer.
// Answers the length of the path, or 0 (errno set) when it is not known or does
// not fit.
KV_EXPORT int proc_pidpath(int pid, void* buffer, uint32_t buffersize);

enum { PROC_PIDPATHINFO_MAXSIZE = 4096 };
