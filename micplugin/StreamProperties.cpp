// Stream objects (ID 4 input, ID 8 output): direction, activity and the one format.
#include "DriverState.h"
#include "PropertyTable.h"

namespace micplugin {

namespace {

// A single ranged format whose minimum and maximum rate are both `kSampleRate`.
constexpr AudioStreamRangedDescription kAvailable[] = {{kStreamFormat, {kSampleRate, kSampleRate}}};

// The input and output streams each read their own element of `streamActive`.
OSStatus IsActive(const PropertyCall& call, PropertyWriter& out) {
    return GetDirectionFlag(call, out, &DriverState::streamActive);
}

OSStatus SetActive(const PropertyCall& call, UInt32 size, const void* data, Changes& changes) {
    return SetDirectionFlag(call, size, data, &DriverState::streamActive,
                            kAudioStreamPropertyIsActive, changes);
}

// Only the one format is accepted; a valid request changes nothing.
OSStatus SetFormat(const PropertyCall&, UInt32 size, const void* data, Changes&) {
    AudioStreamBasicDescription f{};
    // The request must be exactly one `AudioStreamBasicDescription`; any other size is a size
    // error.
    if (!ReadExact(size, data, f)) return kAudioHardwareBadPropertySizeError;
    const AudioStreamBasicDescription& want = kStreamFormat;
    // Every field except the rate must match the one format; any mismatch answers unsupported
    // format.
    if (f.mFormatID != want.mFormatID || f.mFormatFlags != want.mFormatFlags ||
        f.mBytesPerPacket != want.mBytesPerPacket || f.mFramesPerPacket != want.mFramesPerPacket ||
        f.mBytesPerFrame != want.mBytesPerFrame || f.mChannelsPerFrame != want.mChannelsPerFrame ||
        f.mBitsPerChannel != want.mBitsPerChannel)
        return kAudioDeviceUnsupportedFormatError;
    // A rate mismatch gives a different error from a field mismatch; a matching request succeeds
    // without recording a change, so no notification follows.
    return f.mSampleRate == kSampleRate ? kAudioHardwareNoError
                                        : kAudioHardwareIllegalOperationError;
}

OSStatus Format(const PropertyCall&, PropertyWriter& out) {
    return out.Value(kStreamFormat);
}

OSStatus AvailableFormats(const PropertyCall&, PropertyWriter& out) {
    return out.List(std::span<const AudioStreamRangedDescription>(kAvailable));
}

// The size query answers room for two entries while the getter writes one: with room for two,
// `List` copies the single entry and reports one entry's size as written.
UInt32 AvailableFormatsModelSize(const PropertyCall&) {
    return 2 * sizeof(AudioStreamRangedDescription);
}

// Both streams share this table, and the direction-dependent rows derive their answers from
// `call.object`.
constexpr Property kTable[] = {
    {kAudioObjectPropertyBaseClass, ConstU32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, ConstU32<kAudioStreamClassID>},
    {kAudioObjectPropertyOwner, OwnerIsDevice},
    {kAudioObjectPropertyOwnedObjects, EmptyList},
    {kAudioStreamPropertyIsActive, IsActive, SetActive},
    {kAudioStreamPropertyDirection,
     [](const PropertyCall& call, PropertyWriter& out) {
         // The answer is 1 for the input stream and 0 for the output stream.
         return out.Value(UInt32(DirectionOf(call.object) == kInput ? 1 : 0));
     }},
    {kAudioStreamPropertyTerminalType,
     [](const PropertyCall& call, PropertyWriter& out) {
         // The input stream reports a microphone terminal and the output stream reports a speaker.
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

// The table is a namespace-scope constant, so the returned span stays valid for the life of the
// program.
std::span<const Property> StreamProperties() {
    return kTable;
}

}  // namespace micplugin
