// Plug-in object (ID 1).
#include <array>

#include "CFText.h"
#include "DriverState.h"
#include "PropertyTable.h"

namespace micplugin {

namespace {

// The flag is read under the state mutex, and a copy is returned, so the lock is released before
// any list is written.
bool Acquired() {
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    return s.boxAcquired;
}

// Both answers use the same one-entry array, and the span length alone decides whether the device
// appears: 1 while the box is acquired, 0 otherwise.
OSStatus DeviceList(const PropertyCall&, PropertyWriter& out) {
    static constexpr AudioObjectID kDevices[] = {kDevice};
    return out.List(std::span<const AudioObjectID>(kDevices, Acquired() ? 1 : 0));
}

// The box is always owned, while the device is owned only while the box is acquired: this gives
// {box, device} when acquired and {box} otherwise.
OSStatus OwnedObjects(const PropertyCall&, PropertyWriter& out) {
    static constexpr AudioObjectID kOwned[] = {kBox, kDevice};
    return out.List(std::span<const AudioObjectID>(kOwned, Acquired() ? 2 : 1));
}

// The box is listed unconditionally, whether or not it is acquired.
OSStatus BoxList(const PropertyCall&, PropertyWriter& out) {
    static constexpr AudioObjectID kBoxes[] = {kBox};
    return out.List(std::span<const AudioObjectID>(kBoxes));
}

// The qualifier is one string reference; the answer the object whose UID it names, or 0.
OSStatus TranslateUid(const PropertyCall& call, PropertyWriter& out, const char* uid,
                      AudioObjectID object) {
    CFStringRef asked = nullptr;
    // The qualifier must be exactly one `CFStringRef`; any other size, or no qualifier at all,
    // fails with a size error.
    if (call.qualifierSize != sizeof(CFStringRef) || !call.qualifier)
        return kAudioHardwareBadPropertySizeError;
    // The reference is copied out with `memcpy` rather than cast, so the qualifier pointer needs
    // no particular alignment.
    std::memcpy(&asked, call.qualifier, sizeof asked);
    // A UID that matches nothing still succeeds, and the answer is `kAudioObjectUnknown`.
    return out.Value(AudioObjectID(EqualsText(asked, uid) ? object : kAudioObjectUnknown));
}

OSStatus UidToBox(const PropertyCall& call, PropertyWriter& out) {
    return TranslateUid(call, out, kBoxUid, kBox);
}

OSStatus UidToDevice(const PropertyCall& call, PropertyWriter& out) {
    return TranslateUid(call, out, kDeviceUid, kDevice);
}

// Every row has a getter only, so nothing on the plug-in object is settable; its owner is unknown
// because the plug-in sits at the top of the object tree.
constexpr Property kTable[] = {
    {kAudioObjectPropertyBaseClass, ConstU32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, ConstU32<kAudioPlugInClassID>},
    {kAudioObjectPropertyOwner, ConstU32<kAudioObjectUnknown>},
    {kAudioObjectPropertyManufacturer,
     [](const PropertyCall&, PropertyWriter& out) { return out.Object(CFSTR("Apple Inc.")); }},
    {kAudioPlugInPropertyBoxList, BoxList},
    {kAudioPlugInPropertyDeviceList, DeviceList},
    {kAudioObjectPropertyOwnedObjects, OwnedObjects},
    {kAudioPlugInPropertyResourceBundle,
     [](const PropertyCall&, PropertyWriter& out) { return out.Object(CFSTR("")); }},
    {kAudioPlugInPropertyTranslateUIDToBox, UidToBox},
    {kAudioPlugInPropertyTranslateUIDToDevice, UidToDevice},
};

}  // namespace

// The table is a namespace-scope constant, so the returned span stays valid for the life of the
// program.
std::span<const Property> PlugInProperties() {
    return kTable;
}

}  // namespace micplugin
