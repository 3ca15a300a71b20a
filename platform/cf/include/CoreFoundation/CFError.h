// Errors returned by property-list calls.
#pragma once

#include <CoreFoundation/CFDictionary.h>

struct __CFError;
using CFErrorRef = __CFError*;

// Property-list error codes carried in a CFErrorRef and read back with CFErrorGetCode.
enum : CFIndex {
    kCFPropertyListReadCorruptError = 3840,
    kCFPropertyListWriteStreamError = 3851,
};

extern "C" {
extern const CFStringRef kCFErrorDomainCocoa;
extern const CFStringRef kCFErrorDescriptionKey;
CFTypeID CFErrorGetTypeID();
CFErrorRef CFErrorCreate(CFAllocatorRef alloc, CFStringRef domain, CFIndex code,
                         CFDictionaryRef user_info);
CFStringRef CFErrorGetDomain(CFErrorRef error);
CFIndex CFErrorGetCode(CFErrorRef error);
// Follows the CoreFoundation Copy rule: the caller owns the returned string and must release it.
CFStringRef CFErrorCopyDescription(CFErrorRef error);
}
