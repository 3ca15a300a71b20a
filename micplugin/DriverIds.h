// The microphone driver's fixed object tree and the constants its objects answer.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

namespace micplugin {

enum ObjectId : AudioObjectID {
    kPlugIn = 1,
    kBox = 2,
    kDevice = 3,
    kInputStream = 4,
    kInputVolume = 5,
    kInputMute = 6,
    kInputDataSource = 7,
    kOutputStream = 8,
    kOutputVolume = 9,
    kOutputMute = 10,
    kOutputDataSource = 11,
};
inline constexpr AudioObjectID kLastObject = kOutputDataSource;

// Input and output objects are laid out alike, the output ones four IDs later.
enum Direction { kInput = 0, kOutput = 1 };
inline Direction DirectionOf(AudioObjectID id) {
    return id >= kOutputStream ? kOutput : kInput;
}

inline constexpr Float64 kSampleRate = 48000.0;
inline constexpr UInt32 kZeroTimeStampPeriod = 3840;  // frames, 80 ms
inline constexpr UInt32 kChannels = 2;
inline constexpr UInt32 kBytesPerFrame = kChannels * sizeof(Float32);

inline constexpr const char* kBoxUid = "TovraMicBox_UID";
inline constexpr const char* kDeviceUid = "TovraMicDevice_UID";
inline constexpr const char* kDeviceModelUid = "TovraMicDevice_ModelUID";
inline constexpr const char* kBundleId = "com.tovra.mic";
inline constexpr const char* kBoxAcquiredKey = "box acquired";

// The one format of both streams: 48 kHz, two channels of native float, packed.
inline constexpr AudioStreamBasicDescription kStreamFormat = {
    kSampleRate,
    kAudioFormatLinearPCM,
    kAudioFormatFlagIsFloat | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked,
    kBytesPerFrame,
    1,
    kBytesPerFrame,
    kChannels,
    32,
    0};
static_assert((kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) == 9);

}  // namespace micplugin
