// Objects, property addresses, status codes and the value records that audio property calls
// carry. Every record is laid out as audio clients expect it, byte for byte.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;
using AudioChannelLabel = UInt32;
using AudioChannelLayoutTag = UInt32;
using AudioChannelBitmap = UInt32;
using AudioChannelFlags = UInt32;

// Four-character codes as the big-endian number of their characters.
constexpr UInt32 FourCC(const char (&c)[5]) {
    // Each character is cast to uint8_t first, so a byte above 127 does not sign-extend into the
    // upper bits. For "glob" the result is 0x67 << 24 | 0x6C << 16 | 0x6F << 8 | 0x62, which is
    // 0x676C6F62. The parameter must be a four-character literal plus its terminating zero, so a
    // code of any other length does not compile.
    return (UInt32(uint8_t(c[0])) << 24) | (UInt32(uint8_t(c[1])) << 16) |
           (UInt32(uint8_t(c[2])) << 8) | UInt32(uint8_t(c[3]));
}

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = FourCC("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = FourCC("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = FourCC("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = FourCC("ptru");
// LoadedDriver's Global pairs this element with the global scope for every property call.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};
// Three 32-bit fields with no padding. The assert keeps the size at 12 bytes so the driver reads
// an address through its pointer the same way.
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

// Status codes.
inline constexpr OSStatus kAudioHardwareNoError = 0;
// Each code is cast to the signed OSStatus. Every code here starts with an ASCII character, so its
// top bit is clear and the status is positive: for example, "what" is 0x77686174. Only success is
// 0, which is why callers test a status with a plain if.
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(FourCC("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(FourCC("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(FourCC("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(FourCC("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(FourCC("!obj"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(FourCC("unop"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(FourCC("!dat"));

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

inline constexpr AudioFormatID kAudioFormatLinearPCM = FourCC("lpcm");
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
// No flag bits are set here, so ORing this in changes nothing. A packed float format is 1 | 8 = 9.
inline constexpr AudioFormatFlags kAudioFormatFlagsNativeEndian = 0;

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
// The Float64 sits at offset 0 and eight UInt32 fields follow from offset 8. That puts
// mBitsPerChannel at 8 + 6 × 4 = 32 and mReserved at 36, for 40 bytes in all.
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(offsetof(AudioStreamBasicDescription, mFormatID) == 8);
static_assert(offsetof(AudioStreamBasicDescription, mBitsPerChannel) == 32);

struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};
// Both parts are 8-byte aligned, so the range follows the 40-byte format directly: 40 + 16 = 56.
static_assert(sizeof(AudioStreamRangedDescription) == 56);
static_assert(offsetof(AudioStreamRangedDescription, mSampleRateRange) == 40);

inline constexpr AudioChannelLabel kAudioChannelLabel_Left = 1;
inline constexpr AudioChannelLabel kAudioChannelLabel_Right = 2;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_UseChannelDescriptions = 0;

struct AudioChannelDescription {
    AudioChannelLabel mChannelLabel;
    AudioChannelFlags mChannelFlags;
    Float32 mCoordinates[3];
};
// Label and flags take 4 + 4 bytes and the three Float32 coordinates take 12, giving 20.
static_assert(sizeof(AudioChannelDescription) == 20);

// Variable length: mNumberChannelDescriptions entries follow from mChannelDescriptions on.
struct AudioChannelLayout {
    AudioChannelLayoutTag mChannelLayoutTag;
    AudioChannelBitmap mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    // Declared with one entry so the struct is valid C++. sizeof(AudioChannelLayout) is 32, which
    // equals AudioChannelLayoutSize(1), so any other count must be sized with that function.
    AudioChannelDescription mChannelDescriptions[1];
};
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);

// Bytes of a layout with n channel descriptions.
constexpr UInt32 AudioChannelLayoutSize(UInt32 n) {
    // n = 0 gives the 12-byte header alone, and n = 2 gives 12 + 2 × 20 = 52.
    return UInt32(offsetof(AudioChannelLayout, mChannelDescriptions)) +
           n * UInt32(sizeof(AudioChannelDescription));
}

// A layout with room for two descriptions, as a stereo device reports it.
struct AudioChannelLayoutStereo {
    AudioChannelLayoutTag mChannelLayoutTag;
    AudioChannelBitmap mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    // The header matches AudioChannelLayout, with fixed room for two entries, so a stereo layout
    // can be built on the stack and handed over wherever 52 bytes are expected.
    AudioChannelDescription mChannelDescriptions[2];
};
static_assert(sizeof(AudioChannelLayoutStereo) == 52);
static_assert(sizeof(AudioChannelLayoutStereo) == AudioChannelLayoutSize(2));

struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
};
// Two SInt16 fields (4 bytes), three UInt32 fields (12) and four SInt16 fields (8) make 24.
static_assert(sizeof(SMPTETime) == 24);

struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};
// mSampleTime sits at 0, mHostTime at 8, mRateScalar at 16 and mWordClockTime at 24. The SMPTE
// time fills 32 to 55, mFlags is at 56 and mReserved at 60, for 64 bytes.
static_assert(sizeof(AudioTimeStamp) == 64);
