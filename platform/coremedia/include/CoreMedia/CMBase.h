// Scalar types shared by the CoreMedia calls.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

using CMItemCount = CFIndex;
using CMItemIndex = CFIndex;

// A four-character code as the big-endian number of its characters ('abcd' without the
// multi-character literal).
constexpr FourCharCode CMFourCC(const char (&c)[5]) {
    return (FourCharCode(uint8_t(c[0])) << 24) | (FourCharCode(uint8_t(c[1])) << 16) |
           (FourCharCode(uint8_t(c[2])) << 8) | FourCharCode(uint8_t(c[3]));
}
