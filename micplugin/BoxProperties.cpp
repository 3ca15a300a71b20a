// Box object (ID 2): its name, identity and the acquired flag that makes the device appear.
#include "DriverState.h"
#include "Notifier.h"
#include "PropertyTable.h"

namespace micplugin {

namespace {

// Two seconds, in nanoseconds, before the Identify change is announced.
constexpr UInt64 kIdentifyDelayNs = 2'000'000'000;

OSStatus Name(const PropertyCall&, PropertyWriter& out) {
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    // Retained under the lock, so the name handed out stays alive even if SetName replaces it at
    // the same time.
    return out.Object(CFRetain(s.boxName));
}

OSStatus SetName(const PropertyCall& call, UInt32 size, const void* data, Changes& changes) {
    CFStringRef name = nullptr;
    // The data must be exactly one CFStringRef in size. A null or non-string value is refused as
    // an illegal operation.
    if (!ReadExact(size, data, name)) return kAudioHardwareBadPropertySizeError;
    if (!name || CFGetTypeID(name) != CFStringGetTypeID())
        return kAudioHardwareIllegalOperationError;
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    // An equal name is neither stored nor announced.
    if (CFEqual(name, s.boxName)) return kAudioHardwareNoError;
    // The new name is retained before the old one is released, so the state always owns exactly
    // one reference.
    CFRetain(name);
    CFRelease(s.boxName);
    s.boxName = name;
    changes.Add(call.object, kAudioObjectPropertyName);
    return kAudioHardwareNoError;
}

// Identify: the value is not kept; the box says it was identified a little later.
OSStatus SetIdentify(const PropertyCall& call, UInt32 size, const void* data, Changes&) {
    UInt32 value = 0;
    // The value is read only to check its size.
    if (!ReadExact(size, data, value)) return kAudioHardwareBadPropertySizeError;
    NotifyLater(call.object, kAudioObjectPropertyIdentify, kIdentifyDelayNs);
    return kAudioHardwareNoError;
}

OSStatus Acquired(const PropertyCall&, PropertyWriter& out) {
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    return out.Value(UInt32(s.boxAcquired ? 1 : 0));
}

OSStatus SetAcquired(const PropertyCall& call, UInt32 size, const void* data, Changes& changes) {
    UInt32 value = 0;
    if (!ReadExact(size, data, value)) return kAudioHardwareBadPropertySizeError;
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    // An unchanged value writes nothing to storage and announces nothing.
    if (s.boxAcquired == (value != 0)) return kAudioHardwareNoError;
    s.boxAcquired = value != 0;
    // Persisted only when a host is attached.
    if (s.host)
        s.host->WriteToStorage(s.host, CFSTR("box acquired"),
                               s.boxAcquired ? kCFBooleanTrue : kCFBooleanFalse);
    changes.Add(call.object, kAudioBoxPropertyAcquired);
    changes.Add(call.object, kAudioBoxPropertyDeviceList);
    changes.deviceListLater = true;
    return kAudioHardwareNoError;
}

OSStatus DeviceList(const PropertyCall&, PropertyWriter& out) {
    static constexpr AudioObjectID kDevices[] = {kDevice};
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    // The list has one entry while the box is acquired and none otherwise.
    return out.List(std::span<const AudioObjectID>(kDevices, s.boxAcquired ? 1 : 0));
}

constexpr char kModel[] = "Null Model";
constexpr char kMaker[] = "Apple Inc.";
constexpr char kSerial[] = "00000001";
constexpr char kFirmware[] = "1.0";
constexpr char kUid[] = "TovraMicBox_UID";

// Pairs each selector with its getter, and for the name, Identify and acquired selectors also with
// a setter.
constexpr Property kTable[] = {
    {kAudioObjectPropertyBaseClass, ConstU32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, ConstU32<kAudioBoxClassID>},
    {kAudioObjectPropertyOwner, ConstU32<kPlugIn>},
    {kAudioObjectPropertyName, Name, SetName},
    {kAudioObjectPropertyModelName, ConstString<kModel>},
    {kAudioObjectPropertyManufacturer, ConstString<kMaker>},
    {kAudioObjectPropertyOwnedObjects, EmptyList},
    {kAudioObjectPropertyIdentify, ConstU32<0>, SetIdentify},
    {kAudioObjectPropertySerialNumber, ConstString<kSerial>},
    {kAudioObjectPropertyFirmwareVersion, ConstString<kFirmware>},
    {kAudioBoxPropertyBoxUID, ConstString<kUid>},
    {kAudioBoxPropertyTransportType, ConstU32<kAudioDeviceTransportTypeVirtual>},
    {kAudioBoxPropertyHasAudio, ConstU32<1>},
    {kAudioBoxPropertyHasVideo, ConstU32<0>},
    {kAudioBoxPropertyHasMIDI, ConstU32<0>},
    {kAudioBoxPropertyIsProtected, ConstU32<0>},
    {kAudioBoxPropertyAcquired, Acquired, SetAcquired},
    {kAudioBoxPropertyAcquisitionFailed, ConstU32<0>},
    {kAudioBoxPropertyDeviceList, DeviceList},
};

}  // namespace

// The static table, valid for the whole life of the program.
std::span<const Property> BoxProperties() {
    return kTable;
}

}  // namespace micplugin
