// 128-bit identifiers.
#pragma once

#include <CoreFoundation/CFBase.h>

// Sixteen named bytes instead of an array, so the struct can be brace-initialised and passed by
// value.
struct CFUUIDBytes {
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};
// CFUUIDBytesEqual reads the fields as 16 contiguous bytes starting at byte0, and this check
// protects that layout.
static_assert(sizeof(CFUUIDBytes) == 16);

struct __CFUUID;
using CFUUIDRef = const __CFUUID*;

extern "C" {
CFTypeID CFUUIDGetTypeID();
CFUUIDRef CFUUIDCreate(CFAllocatorRef alloc);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in either case; NULL for anything else.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef string);
CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);
// Returns the bytes by value, so they stay valid after uuid is released.
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
// One immortal object per distinct value.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 byte0, UInt8 byte1,
                                         UInt8 byte2, UInt8 byte3, UInt8 byte4, UInt8 byte5,
                                         UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                         UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13,
                                         UInt8 byte14, UInt8 byte15);
}
