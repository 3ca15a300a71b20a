// Media format descriptions: media type, codec, picture size and an extensions dictionary.
#pragma once

#include <CoreMedia/CMBase.h>

// The reference points to const, so descriptions are only read through the Get calls.
// CMVideoFormatDescriptionRef is the same type, so any description can be passed where a video one
// is asked for.
struct opaqueCMFormatDescription;
using CMFormatDescriptionRef = const opaqueCMFormatDescription*;
using CMVideoFormatDescriptionRef = CMFormatDescriptionRef;
using CMMediaType = FourCharCode;
using CMVideoCodecType = FourCharCode;
using CMPixelFormatType = FourCharCode;

// CMFourCC packs the four characters big-endian, so "vide" puts its 'v' in the top byte of one
// 32-bit number.
enum : CMMediaType { kCMMediaType_Video = CMFourCC("vide") };
enum : CMPixelFormatType {
    // This pixel format is a plain small number rather than a packed four-character code like the
    // others.
    kCMPixelFormat_32ARGB = 32,
    kCMPixelFormat_422YpCbCr8 = CMFourCC("2vuy"),
    kCMPixelFormat_422YpCbCr8_yuvs = CMFourCC("yuvs"),
    kCMPixelFormat_422YpCbCr10 = CMFourCC("v210"),
};
enum : CMVideoCodecType {
    // Shares its value with kCMPixelFormat_422YpCbCr8, so one number serves as both a codec type
    // and a pixel format.
    kCMVideoCodecType_422YpCbCr8 = kCMPixelFormat_422YpCbCr8,
    kCMVideoCodecType_H264 = CMFourCC("avc1"),
};

enum : OSStatus {
    kCMFormatDescriptionError_InvalidParameter = -12710,
    kCMFormatDescriptionError_AllocationFailed = -12711,
};

// Signed 32-bit, matching the width and height parameters of CMVideoFormatDescriptionCreate.
struct CMVideoDimensions {
    int32_t width;
    int32_t height;
};

extern "C" {
extern const CFStringRef kCMFormatDescriptionExtension_FormatName;

CFTypeID CMFormatDescriptionGetTypeID();
// EXTENSIONS is copied: later changes to the caller's dictionary do not reach the description.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codec_type,
                                        int32_t width, int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* out);
CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef desc);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef desc);
// Gives the description's own copy, not the dictionary passed at creation.
CFDictionaryRef CMFormatDescriptionGetExtensions(CMFormatDescriptionRef desc);
CFPropertyListRef CMFormatDescriptionGetExtension(CMFormatDescriptionRef desc, CFStringRef key);
Boolean CMFormatDescriptionEqual(CMFormatDescriptionRef a, CMFormatDescriptionRef b);
}
