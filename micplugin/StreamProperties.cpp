// Stream objects (ID 4 input, ID 8 output): direction, activity and the one format.
#include "DriverState.h"
#include "PropertyTable.h"

namespace micplugin {

namespace {

constexpr AudioStreamRangedDescription kAvailable[] = {{kStreamFormat, {kSampleRate, kSampleRate}}};

OSStatus IsActive(const PropertyCall& call, PropertyWriter& out) {
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    return out.Value(UInt32(s.streamActive[DirectionOf(call.object)] ? 1 : 0));
}

OSStatus SetActive(const PropertyCall& call, UInt32 size, const void* data, Changes& changes) {
    UInt32 value = 0;
    if (!ReadExact(size, data, value)) return kAudioHardwareBadPropertySizeError;
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    bool& active = s.streamActive[DirectionOf(call.object)];
    if (active == (value != 0)) return kAudioHardwareNoError;
    active = value != 0;
    changes.Add(call.object, kAudioStreamPropertyIsActive);
    return kAudioHardwareNoError;
}

// Only the one format is accepted; a valid request changes nothing.
OSStatus SetFormat(const PropertyCall&, UInt32 size, const void* data, Changes&) {
    AudioStreamBasicDescription f{};
    if (!ReadExact(size, data, f)) return kAudioHardwareBadPropertySizeError;
    const AudioStreamBasicDescription& want = kStreamFormat;
    if (f.mFormatID != want.mFormatID || f.mFormatFlags != want.mFormatFlags ||
        f.mBytesPerPacket != want.mBytesPerPacket || f.mFramesPerPacket != want.mFramesPerPacket ||
        f.mBytesPerFrame != want.mBytesPerFrame || f.mChannelsPerFrame != want.mChannelsPerFrame ||
        f.mBitsPerChannel != want.mBitsPerChannel)
        return kAudioDeviceUnsupportedFormatError;
    return f.mSampleRate == kSampleRate ? kAudioHardwareNoError
                                        : kAudioHardwareIllegalOperationError;
}

OSStatus Format(const PropertyCall&, PropertyWriter& out) {
    return out.Value(kStreamFormat);
}

OSStatus AvailableFormats(const PropertyCall&, PropertyWriter& out) {
    return out.List(std::span<const AudioStreamRangedDescription>(kAvailable));
}

UInt32 AvailableFormatsModelSize(const PropertyCall&) {
    return 2 * sizeof(AudioStreamRangedDescription);
}

constexpr Property kTable[] = {
    {kAudioObjectPropertyBaseClass, ConstU32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, ConstU32<kAudioStreamClassID>},
    {kAudioObjectPropertyOwner, OwnerIsDevice},
    {kAudioObjectPropertyOwnedObjects, EmptyList},
    {kAudioStreamPropertyIsActive, IsActive, SetActive},
    {kAudioStreamPropertyDirection,
     [](const PropertyCall& call, PropertyWriter& out) {
         return out.Value(UInt32(DirectionOf(call.object) == kInput ? 1 : 0));
     }},
    {kAudioStreamPropertyTerminalType,
     [](const PropertyCall& call, PropertyWriter& out) {
         return out.Value(DirectionOf(call.object) == kInput ? kAudioStreamTerminalTypeMicrophone
                                                             : kAudioStreamTerminalTypeSpeaker);
     }},
    {kAudioStreamPropertyStartingChannel, ConstU32<1>},
    {kAudioStreamPropertyLatency, ConstU32<0>},
    {kAudioStreamPropertyPhysicalFormat, Format, SetFormat},
    {kAudioStreamPropertyVirtualFormat, Format, SetFormat},
    {kAudioStreamPropertyAvailablePhysicalFormats, AvailableFormats, nullptr,
     AvailableFormatsModelSize},
    {kAudioStreamPropertyAvailableVirtualFormats, AvailableFormats, nullptr,
     AvailableFormatsModelSize},
};

}  // namespace

std::span<const Property> StreamProperties() {
    return kTable;
}

}  // namespace micplugin
