// Immutable Unicode strings held as UTF-8.
#pragma once

#include <CoreFoundation/CFBase.h>

// Declared here exactly as in CFDictionary.h, so the format-options parameter below needs no
// include. The two declarations must stay identical.
struct __CFDictionary;
using CFDictionaryRef = const __CFDictionary*;

using CFStringEncoding = UInt32;
enum : CFStringEncoding {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};

enum : CFOptionFlags { kCFCompareCaseInsensitive = 1 };

extern "C" {
CFTypeID CFStringGetTypeID();
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* c_str,
                                      CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex num_bytes,
                                    CFStringEncoding encoding, Boolean is_external_representation);
CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef string);
// Length in UTF-16 code units, as the platform counts it.
CFIndex CFStringGetLength(CFStringRef string);
// Gives the worst-case byte count for length UTF-16 units in the encoding. Add one byte for the
// terminator when sizing a CFStringGetCString buffer.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Returns false when the buffer is too small or the text cannot be expressed in the encoding.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding);
// May return NULL even for a valid string, so callers need a CFStringGetCString fallback.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);
Boolean CFStringHasSuffix(CFStringRef string, CFStringRef suffix);
Boolean CFStringHasPrefix(CFStringRef string, CFStringRef prefix);

// printf-style formatting of the format string's text (no %@).
CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef format_options,
                                     CFStringRef format, ...);

// Backs CFSTR: one immortal string per distinct literal.
CFStringRef __CFStringMakeConstantString(const char* c_str);
}

// Putting empty literals on both sides makes the argument compile only when it is a string
// literal; a char pointer variable is rejected.
#define CFSTR(literal) __CFStringMakeConstantString("" literal "")
