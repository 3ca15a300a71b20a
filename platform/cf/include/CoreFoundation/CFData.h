// Byte buffers.
#pragma once

#include <CoreFoundation/CFBase.h>

struct __CFData;
using CFDataRef = const __CFData*;
using CFMutableDataRef = __CFData*;

extern "C" {
CFTypeID CFDataGetTypeID();
// Copies LENGTH bytes into a new object, which the caller owns.
CFDataRef CFDataCreate(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length);
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef alloc, CFIndex capacity);
CFIndex CFDataGetLength(CFDataRef data);
// The pointer stays valid only while the data lives and its length is unchanged.
const UInt8* CFDataGetBytePtr(CFDataRef data);
UInt8* CFDataGetMutableBytePtr(CFMutableDataRef data);
void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer);
void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length);
// Growing the data zero-fills the new bytes.
void CFDataSetLength(CFMutableDataRef data, CFIndex length);
}
