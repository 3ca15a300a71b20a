// Device object (ID 3): identity, clock, streams, controls and channel layout.
#include <CoreAudio/AudioHardwareBase.h>

#include "BundleResources.h"
#include "DriverState.h"
#include "PropertyTable.h"

namespace micplugin {

namespace {

// The device exposes only the input stream; ID 8 never appears in these lists.
constexpr AudioObjectID kStreams[] = {kInputStream};
constexpr AudioObjectID kOwned[] = {kInputStream, kInputVolume, kInputMute, kInputDataSource};
// The control list names all six controls, both directions, whatever the scope asked.
constexpr AudioObjectID kControls[] = {kInputVolume,  kInputMute,  kInputDataSource,
                                       kOutputVolume, kOutputMute, kOutputDataSource};
// A single degenerate range, 48000 to 48000: the only rate SetNominalRate accepts.
constexpr AudioValueRange kRates[] = {{kSampleRate, kSampleRate}};

constexpr char kName[] = "DeviceName";
constexpr char kMaker[] = "ManufacturerName";
constexpr char kUid[] = "TovraMicDevice_UID";
constexpr char kModelUid[] = "TovraMicDevice_ModelUID";

// Lists of input objects: on the global and input scopes; empty elsewhere.
std::span<const AudioObjectID> InputList(const PropertyCall& call,
                                         std::span<const AudioObjectID> list) {
    // The output scope, and any other scope, gets an empty list.
    const AudioObjectPropertyScope scope = call.address.mScope;
    const bool shown =
        scope == kAudioObjectPropertyScopeGlobal || scope == kAudioObjectPropertyScopeInput;
    return shown ? list : std::span<const AudioObjectID>{};
}

// Size queries answer for a model with an input and an output side.
UInt32 ModelListSize(const PropertyCall& call, UInt32 perDirection) {
    // Example: owned objects use perDirection 4, so the global scope answers 2 × 4 × 4 = 32 bytes,
    // input or output answers 16, and any other scope answers 0.
    switch (call.address.mScope) {
        case kAudioObjectPropertyScopeGlobal:
            return 2 * perDirection * sizeof(AudioObjectID);
        case kAudioObjectPropertyScopeInput:
        case kAudioObjectPropertyScopeOutput:
            return perDirection * sizeof(AudioObjectID);
        default:
            return 0;
    }
}

// ioClients is a plain integer, so it is read under the mutex; any count above zero reports
// running.
OSStatus IsRunning(const PropertyCall&, PropertyWriter& out) {
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    return out.Value(UInt32(s.ioClients > 0 ? 1 : 0));
}

OSStatus Icon(const PropertyCall&, PropertyWriter& out) {
    // A size query returns the width of a reference without copying the icon URL.
    if (out.Measuring()) return out.Value(CFTypeRef{});
    return out.Object(CopyDeviceIconURL(), kAudioHardwareUnspecifiedError);
}

// Exactly one Float64 is required. Any rate other than 48000.0 is refused, and 48000.0 changes
// nothing, so no change is recorded.
OSStatus SetNominalRate(const PropertyCall&, UInt32 size, const void* data, Changes&) {
    Float64 rate = 0;
    if (!ReadExact(size, data, rate)) return kAudioHardwareBadPropertySizeError;
    return rate == kSampleRate ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
}

OSStatus StereoLayout(const PropertyCall&, PropertyWriter& out) {
    // Value-initialised, so every field not set below is zero.
    AudioChannelLayoutStereo layout{};
    layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    layout.mNumberChannelDescriptions = 2;
    layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Left;
    layout.mChannelDescriptions[1].mChannelLabel = kAudioChannelLabel_Right;
    return out.Value(layout);
}

// All handlers here are fixed values or read shared state; the only setter is the nominal rate.
constexpr Property kTable[] = {
    {kAudioObjectPropertyBaseClass, ConstU32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, ConstU32<kAudioDeviceClassID>},
    {kAudioObjectPropertyOwner, ConstU32<kPlugIn>},
    {kAudioObjectPropertyName, ConstString<kName>},
    {kAudioObjectPropertyManufacturer, ConstString<kMaker>},
    {kAudioDevicePropertyDeviceUID, ConstString<kUid>},
    {kAudioDevicePropertyModelUID, ConstString<kModelUid>},
    {kAudioDevicePropertyTransportType, ConstU32<kAudioDeviceTransportTypeVirtual>},
    {kAudioDevicePropertyRelatedDevices,
     [](const PropertyCall&, PropertyWriter& out) {
         // The device lists only itself as related.
         static constexpr AudioObjectID kRelated[] = {kDevice};
         return out.List(std::span<const AudioObjectID>(kRelated));
     }},
    {kAudioDevicePropertyClockDomain, ConstU32<0>},
    {kAudioDevicePropertyDeviceIsAlive, ConstU32<1>},
    {kAudioDevicePropertyDeviceIsRunning, IsRunning},
    {kAudioDevicePropertyIsHidden, ConstU32<0>},
    {kAudioDevicePropertyIcon, Icon},
    {kAudioDevicePropertyNominalSampleRate,
     [](const PropertyCall&, PropertyWriter& out) { return out.Value(kSampleRate); },
     SetNominalRate},
    {kAudioDevicePropertyAvailableNominalSampleRates,
     [](const PropertyCall&, PropertyWriter& out) {
         return out.List(std::span<const AudioValueRange>(kRates));
     },
     nullptr, [](const PropertyCall&) { return UInt32(2 * sizeof(AudioValueRange)); }},
    {kAudioDevicePropertyZeroTimeStampPeriod, ConstU32<kZeroTimeStampPeriod>},
    {kAudioDevicePropertyStreams,
     [](const PropertyCall& call, PropertyWriter& out) {
         // Streams and owned objects list only input objects; their size lambdas answer from
         // ModelListSize instead of measuring the list.
         return out.List(InputList(call, kStreams));
     },
     nullptr, [](const PropertyCall& call) { return ModelListSize(call, 1); }},
    {kAudioObjectPropertyOwnedObjects,
     [](const PropertyCall& call, PropertyWriter& out) {
         return out.List(InputList(call, kOwned));
     },
     nullptr, [](const PropertyCall& call) { return ModelListSize(call, 4); }},
    {kAudioObjectPropertyControlList,
     [](const PropertyCall&, PropertyWriter& out) {
         return out.List(std::span<const AudioObjectID>(kControls));
     },
     nullptr, [](const PropertyCall&) { return UInt32(6 * sizeof(AudioObjectID)); }},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, ConstU32<1>, nullptr, nullptr, true},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, ConstU32<1>, nullptr, nullptr, true},
    {kAudioDevicePropertyLatency, ConstU32<0>, nullptr, nullptr, true},
    {kAudioDevicePropertySafetyOffset, ConstU32<0>, nullptr, nullptr, true},
    {kAudioDevicePropertyPreferredChannelsForStereo,
     [](const PropertyCall&, PropertyWriter& out) {
         // Channels 1 and 2, numbered from one, form the stereo pair.
         static constexpr UInt32 kPair[] = {1, 2};
         return out.List(std::span<const UInt32>(kPair));
     },
     nullptr, nullptr, true},
    {kAudioDevicePropertyPreferredChannelLayout, StereoLayout, nullptr, nullptr, true},
};

}  // namespace

// The span refers to the static table, so it stays valid for the life of the process.
std::span<const Property> DeviceProperties() {
    return kTable;
}

}  // namespace micplugin
