// Control objects: volume (5, 9), mute (6, 10) and data source (7, 11).
#include "DriverState.h"
#include "PropertyTable.h"
#include "VolumeMath.h"

namespace micplugin {

namespace {

constexpr char kItemName[] = "Tovra Webcam Audio";

// Output-side controls (IDs 9 to 11) report the output scope; the others report the input scope.
OSStatus ControlScope(const PropertyCall& call, PropertyWriter& out) {
    return out.Value(DirectionOf(call.object) == kInput ? kAudioObjectPropertyScopeInput
                                                        : kAudioObjectPropertyScopeOutput);
}

// Volume.

OSStatus Scalar(const PropertyCall& call, PropertyWriter& out) {
    // Read from the atomic without the state mutex, the same way the IO thread reads it.
    return out.Value(Float32(State().volume[DirectionOf(call.object)].load()));
}

OSStatus Decibels(const PropertyCall& call, PropertyWriter& out) {
    return out.Value(Float32(ScalarToDb(State().volume[DirectionOf(call.object)].load())));
}

// Both setters end here, so a stored volume is always a scalar. The compare and the store happen
// under the mutex, so two setters cannot interleave.
OSStatus StoreScalar(const PropertyCall& call, Float32 scalar, Changes& changes) {
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    std::atomic<Float32>& volume = s.volume[DirectionOf(call.object)];
    // An unchanged value records no change, so the host gets no notice.
    if (volume.load() == scalar) return kAudioHardwareNoError;
    volume.store(scalar);
    // Scalar and decibel views of one value: both are announced on every real change.
    changes.Add(call.object, kAudioLevelControlPropertyScalarValue);
    changes.Add(call.object, kAudioLevelControlPropertyDecibelValue);
    return kAudioHardwareNoError;
}

// The value must be exactly one Float32; it is clamped before storing.
OSStatus SetScalar(const PropertyCall& call, UInt32 size, const void* data, Changes& changes) {
    Float32 value = 0;
    if (!ReadExact(size, data, value)) return kAudioHardwareBadPropertySizeError;
    return StoreScalar(call, ClampScalar(value), changes);
}

// A decibel value is converted to a scalar, so both properties always describe one stored number.
OSStatus SetDecibels(const PropertyCall& call, UInt32 size, const void* data, Changes& changes) {
    Float32 value = 0;
    if (!ReadExact(size, data, value)) return kAudioHardwareBadPropertySizeError;
    return StoreScalar(call, DbToScalar(value), changes);
}

OSStatus DecibelRange(const PropertyCall&, PropertyWriter& out) {
    return out.Value(AudioValueRange{kMinDb, kMaxDb});
}

// The conversions work in place on the caller's buffer.
template <float (*Convert)(float)>
OSStatus ConvertInPlace(const PropertyCall&, PropertyWriter& out) {
    // When only measuring, or when the buffer is too small, the input stays 0 and the converted 0
    // is what gets written or sized.
    Float32 value = 0;
    if (!out.Measuring() && out.Capacity() >= sizeof value)
        std::memcpy(&value, out.Data(), sizeof value);
    return out.Value(Float32(Convert(value)));
}

// Mute.

OSStatus Muted(const PropertyCall& call, PropertyWriter& out) {
    // The mute flags go through the shared per-direction helper, picked by member pointer.
    return GetDirectionFlag(call, out, &DriverState::mute);
}

OSStatus SetMuted(const PropertyCall& call, UInt32 size, const void* data, Changes& changes) {
    return SetDirectionFlag(call, size, data, &DriverState::mute, kAudioBooleanControlPropertyValue,
                            changes);
}

// Data source: one item, 0, always current.

OSStatus CurrentItem(const PropertyCall& call, PropertyWriter& out) {
    // Taken under the mutex because dataSource is a plain array, not an atomic.
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    return out.Value(s.dataSource[DirectionOf(call.object)]);
}

// Only item 0 is accepted, and accepting it changes nothing, so no change is recorded.
OSStatus SetCurrentItem(const PropertyCall&, UInt32 size, const void* data, Changes&) {
    UInt32 item = 0;
    if (!ReadExact(size, data, item)) return kAudioHardwareBadPropertySizeError;
    return item == 0 ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
}

OSStatus ItemName(const PropertyCall& call, PropertyWriter& out) {
    UInt32 item = 0;
    // The qualifier is the item to name and must be exactly one UInt32.
    if (call.qualifierSize != sizeof item || !call.qualifier)
        return kAudioHardwareBadPropertySizeError;
    std::memcpy(&item, call.qualifier, sizeof item);
    if (item != 0) return kAudioHardwareIllegalOperationError;
    // A size query needs only the width of the reference, so no string is created.
    if (out.Measuring()) return out.Value(CFTypeRef{});
    // Each call creates a new string and hands it to out.Object.
    return out.Object(CFStringCreateWithCString(nullptr, kItemName, kCFStringEncodingUTF8));
}

// Entries that have a third member (a setter) are the only settable ones; the rest are read-only.
constexpr Property kVolume[] = {
    {kAudioObjectPropertyBaseClass, ConstU32<kAudioLevelControlClassID>},
    {kAudioObjectPropertyClass, ConstU32<kAudioVolumeControlClassID>},
    {kAudioObjectPropertyOwner, OwnerIsDevice},
    {kAudioObjectPropertyOwnedObjects, EmptyList},
    {kAudioControlPropertyScope, ControlScope},
    {kAudioControlPropertyElement, ConstU32<kAudioObjectPropertyElementMain>},
    {kAudioLevelControlPropertyScalarValue, Scalar, SetScalar},
    {kAudioLevelControlPropertyDecibelValue, Decibels, SetDecibels},
    {kAudioLevelControlPropertyDecibelRange, DecibelRange},
    {kAudioLevelControlPropertyConvertScalarToDecibels, ConvertInPlace<ScalarToDb>},
    {kAudioLevelControlPropertyConvertDecibelsToScalar, ConvertInPlace<DbToScalar>},
};

constexpr Property kMute[] = {
    {kAudioObjectPropertyBaseClass, ConstU32<kAudioBooleanControlClassID>},
    {kAudioObjectPropertyClass, ConstU32<kAudioMuteControlClassID>},
    {kAudioObjectPropertyOwner, OwnerIsDevice},
    {kAudioObjectPropertyOwnedObjects, EmptyList},
    {kAudioControlPropertyScope, ControlScope},
    {kAudioControlPropertyElement, ConstU32<kAudioObjectPropertyElementMain>},
    {kAudioBooleanControlPropertyValue, Muted, SetMuted},
};

constexpr Property kDataSource[] = {
    {kAudioObjectPropertyBaseClass, ConstU32<kAudioSelectorControlClassID>},
    {kAudioObjectPropertyClass, ConstU32<kAudioDataSourceControlClassID>},
    {kAudioObjectPropertyOwner, OwnerIsDevice},
    {kAudioObjectPropertyOwnedObjects, EmptyList},
    {kAudioControlPropertyScope, ControlScope},
    {kAudioControlPropertyElement, ConstU32<kAudioObjectPropertyElementMain>},
    {kAudioSelectorControlPropertyAvailableItems,
     [](const PropertyCall&, PropertyWriter& out) {
         // The one item that SetCurrentItem accepts.
         static constexpr UInt32 kItems[] = {0};
         return out.List(std::span<const UInt32>(kItems));
     }},
    {kAudioSelectorControlPropertyCurrentItem, CurrentItem, SetCurrentItem},
    {kAudioSelectorControlPropertyItemName, ItemName},
};

}  // namespace

// The three tables are shared by the input and output controls; handlers tell the two sides apart
// with DirectionOf.
std::span<const Property> VolumeProperties() {
    return kVolume;
}
std::span<const Property> MuteProperties() {
    return kMute;
}
std::span<const Property> DataSourceProperties() {
    return kDataSource;
}

}  // namespace micplugin
