/*
 * Resolves an object ID and a property address to a row in that object's table, and supplies
 * getters and setters that several tables share. `FindProperty` picks a table by ID (each input
 * and output pair shares one), scans it for the selector, and hides IO-scoped rows when asked on
 * any other scope. The direction-flag helpers read and write one element of a two-element bool
 * array in `DriverState`, under its mutex, with the element chosen by `DirectionOf` the object. A
 * set records the change in `Changes`, so notification can follow once the lock is released.
 */
#include "PropertyTable.h"

#include "DriverIds.h"
#include "DriverState.h"

namespace micplugin {

namespace {

// An unknown ID gives an empty span, so `FindProperty` answers null without a special case.
std::span<const Property> TableOf(AudioObjectID object) {
    switch (object) {
        case kPlugIn:
            return PlugInProperties();
        case kBox:
            return BoxProperties();
        case kDevice:
            return DeviceProperties();
        case kInputStream:
        case kOutputStream:
            return StreamProperties();
        case kInputVolume:
        case kOutputVolume:
            return VolumeProperties();
        case kInputMute:
        case kOutputMute:
            return MuteProperties();
        case kInputDataSource:
        case kOutputDataSource:
            return DataSourceProperties();
        default:
            return {};
    }
}

bool IsIoScope(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

}  // namespace

const Property* FindProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    // The first row with the selector decides the result: an IO-scoped row asked about on the
    // global scope returns null at once rather than looking further down the table.
    for (const Property& p : TableOf(object))
        if (p.selector == address.mSelector)
            return !p.scopedIO || IsIoScope(address.mScope) ? &p : nullptr;
    return nullptr;
}

OSStatus EmptyList(const PropertyCall&, PropertyWriter& out) {
    return out.List(std::span<const AudioObjectID>{});
}

// `s.*flags` picks which array to use (for example mute or stream active), and the object's
// direction picks the element within it.
OSStatus GetDirectionFlag(const PropertyCall& call, PropertyWriter& out, DirectionFlags flags) {
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    return out.Value(UInt32((s.*flags)[DirectionOf(call.object)] ? 1 : 0));
}

OSStatus SetDirectionFlag(const PropertyCall& call, UInt32 size, const void* data,
                          DirectionFlags flags, AudioObjectPropertySelector selector,
                          Changes& changes) {
    UInt32 value = 0;
    // The value must be exactly 4 bytes; any other size is rejected before the lock is taken.
    if (!ReadExact(size, data, value)) return kAudioHardwareBadPropertySizeError;
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    bool& flag = (s.*flags)[DirectionOf(call.object)];
    // Setting the value a flag already has succeeds without recording anything, so a no-op set
    // produces no notification.
    if (flag == (value != 0)) return kAudioHardwareNoError;
    flag = value != 0;
    // One call adds one of the two address slots in `Changes`.
    changes.Add(call.object, selector);
    return kAudioHardwareNoError;
}

OSStatus OwnerIsDevice(const PropertyCall&, PropertyWriter& out) {
    return out.Value(AudioObjectID(kDevice));
}

}  // namespace micplugin
