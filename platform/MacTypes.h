// The basic types and result codes that the platform's interfaces share.
#pragma once

#include <cstdint>

typedef int16_t OSErr;
typedef int32_t OSStatus;
typedef uint32_t OSType;
typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;

enum : OSErr {
    noErr = 0,
    paramErr = -50,
};
