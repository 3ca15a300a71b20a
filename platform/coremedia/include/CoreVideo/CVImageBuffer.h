// Image-buffer attachment keys and values used in video format extensions.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {
// Keys such as kCVImageBufferYCbCrMatrixKey are paired with the value constants that follow them,
// which share the key's prefix, for example kCVImageBufferYCbCrMatrix_ITU_R_709_2.
extern const CFStringRef kCVImageBufferFieldCountKey;
// Keys and values alike are CFStringRef constants, so they can be stored in a format description's
// extensions dictionary.
extern const CFStringRef kCVImageBufferColorPrimariesKey;
extern const CFStringRef kCVImageBufferColorPrimaries_ITU_R_709_2;
extern const CFStringRef kCVImageBufferColorPrimaries_SMPTE_C;
extern const CFStringRef kCVImageBufferTransferFunctionKey;
extern const CFStringRef kCVImageBufferTransferFunction_ITU_R_709_2;
extern const CFStringRef kCVImageBufferYCbCrMatrixKey;
extern const CFStringRef kCVImageBufferYCbCrMatrix_ITU_R_709_2;
extern const CFStringRef kCVImageBufferYCbCrMatrix_ITU_R_601_4;
}
