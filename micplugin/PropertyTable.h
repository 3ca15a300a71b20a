// Every property of every object as one table per object: which selectors exist, which of them
// can be set, how their values are written and what the size query answers.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <span>

#include "PropertyWriter.h"

namespace micplugin {

struct DriverState;

struct PropertyCall {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    UInt32 qualifierSize;
    const void* qualifier;
};

// What a successful set changed: notified once the state mutex is released.
struct Changes {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress addresses[2] = {};
    UInt32 count = 0;
    bool deviceListLater = false;  // the plug-in's device list, asynchronously

    void Add(AudioObjectID obj, AudioObjectPropertySelector selector) {
        object = obj;
        addresses[count++] = {selector, kAudioObjectPropertyScopeGlobal,
                              kAudioObjectPropertyElementMain};
    }
};

using Getter = OSStatus (*)(const PropertyCall& call, PropertyWriter& out);
using Setter = OSStatus (*)(const PropertyCall& call, UInt32 size, const void* data,
                            Changes& changes);
using SizeQuery = UInt32 (*)(const PropertyCall& call);

struct Property {
    AudioObjectPropertySelector selector;
    Getter get;
    Setter set = nullptr;      // null: not settable
    SizeQuery size = nullptr;  // null: the size of the value the getter writes
    bool scopedIO = false;     // present on the input and output scopes only
};

// The property of the object at the address, or null when the object does not have it.
const Property* FindProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);

// One table per kind of object.
std::span<const Property> PlugInProperties();
std::span<const Property> BoxProperties();
std::span<const Property> DeviceProperties();
std::span<const Property> StreamProperties();
std::span<const Property> VolumeProperties();
std::span<const Property> MuteProperties();
std::span<const Property> DataSourceProperties();

// Shared getters.
template <UInt32 V>
OSStatus ConstU32(const PropertyCall&, PropertyWriter& out) {
    return out.Value(UInt32(V));
}
// A constant string (the caller may release it; constants ignore that).
template <const char* Text>
OSStatus ConstString(const PropertyCall&, PropertyWriter& out) {
    return out.Object(__CFStringMakeConstantString(Text));
}
OSStatus EmptyList(const PropertyCall& call, PropertyWriter& out);
// The owner of input and output objects.
OSStatus OwnerIsDevice(const PropertyCall& call, PropertyWriter& out);

// The per-direction flags of the driver state (mute, stream active): the getter answers 0 or 1,
// the setter takes 4 bytes (non-zero = set) and notifies `selector` on a change.
using DirectionFlags = bool (DriverState::*)[2];
OSStatus GetDirectionFlag(const PropertyCall& call, PropertyWriter& out, DirectionFlags flags);
OSStatus SetDirectionFlag(const PropertyCall& call, UInt32 size, const void* data,
                          DirectionFlags flags, AudioObjectPropertySelector selector,
                          Changes& changes);

// Setters read a value of exactly the expected size.
template <typename T>
bool ReadExact(UInt32 size, const void* data, T& value) {
    if (size != sizeof(T) || !data) return false;
    std::memcpy(&value, data, sizeof(T));
    return true;
}

}  // namespace micplugin
