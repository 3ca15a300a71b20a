// The object calls of programs and plug-ins: the system object is answered here, every other
// object by the plug-in that created it.
#include <CoreMediaIO/CMIOHardwarePlugIn.h>

#include "PlugInHost.h"
#include "Registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using tovra::cmio::PlugInHost;
using tovra::cmio::Registry;

namespace {

// A value of the system object: the bytes and whether the address names one.
struct SystemValue {
    // Stays false for any selector the system object does not answer, which is what the
    // default-constructed value from the switch gives.
    bool known = false;
    std::vector<UInt8> bytes;
};

// Copies the items' raw bytes in order, so three UInt32 IDs become a 12-byte value.
template <class T>
SystemValue ValueOf(const std::vector<T>& items) {
    SystemValue value{true, std::vector<UInt8>(items.size() * sizeof(T))};
    // An empty list still counts as known, with zero bytes; the copy is skipped because data() may
    // be null then.
    if (!items.empty()) std::memcpy(value.bytes.data(), items.data(), value.bytes.size());
    return value;
}

// Gives 1 only when the variable is exactly "1"; unset, empty, "true" or "10" all give 0.
UInt32 ProcessIsMaster() {
    const char* master = std::getenv("TOVRA_CMIO_MASTER");
    return master != nullptr && std::strcmp(master, "1") == 0 ? 1 : 0;
}

// Rebuilt from the registry on every call, so the lists hold only published objects as they stand
// at that moment. Only mSelector is examined, so scope and element never change the answer.
SystemValue SystemProperty(const CMIOObjectPropertyAddress& address) {
    auto& registry = Registry::Get();
    switch (address.mSelector) {
        case kCMIOObjectPropertyClass:
            return ValueOf(std::vector<UInt32>{kCMIOSystemObjectClassID});
        case kCMIOHardwarePropertyDevices:
            return ValueOf(registry.PublishedOfClass(kCMIODeviceClassID));
        case kCMIOHardwarePropertyPlugInList:
            return ValueOf(registry.PublishedOfClass(kCMIOPlugInClassID));
        // Plug-ins come first, then devices, each in ascending ID order; plug-ins {2} and devices
        // {5, 7} give {2, 5, 7}.
        case kCMIOObjectPropertyOwnedObjects: {
            auto owned = registry.PublishedOfClass(kCMIOPlugInClassID);
            auto devices = registry.PublishedOfClass(kCMIODeviceClassID);
            owned.insert(owned.end(), devices.begin(), devices.end());
            return ValueOf(owned);
        }
        // Picks the lowest published device ID. With no devices it is still a known 4-byte value,
        // holding kCMIOObjectUnknown.
        case kCMIOHardwarePropertyDefaultInputDevice: {
            auto devices = registry.PublishedOfClass(kCMIODeviceClassID);
            return ValueOf(std::vector<UInt32>{devices.empty() ? kCMIOObjectUnknown : devices[0]});
        }
        case kCMIOHardwarePropertyProcessIsMaster:
            return ValueOf(std::vector<UInt32>{ProcessIsMaster()});
        case kCMIOHardwarePropertyIsInitingOrExiting:
            return ValueOf(std::vector<UInt32>{PlugInHost::Get().InitingOrExiting() ? 1U : 0U});
        default:
            return {};
    }
}

// The plug-in of OBJECT_ID after loading, or nullptr.
CMIOHardwarePlugInRef Route(CMIOObjectID object_id) {
    // Loading first means the very first call for any object finds the plug-ins. From a thread
    // that is itself loading plug-ins, this returns at once and sees only what is registered so
    // far.
    PlugInHost::Get().EnsureLoaded();
    return Registry::Get().PlugInOf(object_id);
}

// Objects learn that a program listens to one of their properties, as some act on that.
void TellListenerChange(CMIOObjectID object_id, const CMIOObjectPropertyAddress& listened,
                        bool added) {
    // The system object has no plug-in to tell, but the listener has already been stored by the
    // registry.
    if (object_id == kCMIOObjectSystemObject) return;
    auto plug_in = Route(object_id);
    // Unknown or unpublished IDs are skipped quietly; the listener stays registered.
    if (plug_in == nullptr) return;
    // The listened address is the payload and there is no qualifier. The plug-in's status is
    // ignored, so a plug-in that refuses this does not undo the add or remove.
    CMIOObjectPropertyAddress address{
        added ? kCMIOObjectPropertyListenerAdded : kCMIOObjectPropertyListenerRemoved,
        kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
    (*plug_in)->ObjectSetPropertyData(plug_in, object_id, &address, 0, nullptr, sizeof listened,
                                      &listened);
}

}  // namespace

extern "C" {

// A null address gives false rather than an error. IDs with no published record also give false.
Boolean CMIOObjectHasProperty(CMIOObjectID object_id, const CMIOObjectPropertyAddress* address) {
    if (address == nullptr) return false;
    // This path does not load plug-ins, because whether a system selector is known does not depend
    // on them.
    if (object_id == kCMIOObjectSystemObject) return SystemProperty(*address).known;
    auto plug_in = Route(object_id);
    return plug_in != nullptr && (*plug_in)->ObjectHasProperty(plug_in, object_id, address);
}

OSStatus CMIOObjectIsPropertySettable(CMIOObjectID object_id,
                                      const CMIOObjectPropertyAddress* address,
                                      Boolean* is_settable) {
    if (address == nullptr || is_settable == nullptr) return kCMIOHardwareIllegalOperationError;
    // Every system property is read-only. So is_settable is written even when the property turns
    // out to be unknown.
    if (object_id == kCMIOObjectSystemObject) {
        *is_settable = false;
        return SystemProperty(*address).known ? kCMIOHardwareNoError
                                              : kCMIOHardwareUnknownPropertyError;
    }
    auto plug_in = Route(object_id);
    if (plug_in == nullptr) return kCMIOHardwareBadObjectError;
    return (*plug_in)->ObjectIsPropertySettable(plug_in, object_id, address, is_settable);
}

// For the system object, the size is the byte length of the current list; qualifiers are ignored
// there. The list can grow before the matching data call, which is why that call cuts short
// buffers to whole items.
OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID object_id,
                                       const CMIOObjectPropertyAddress* address,
                                       UInt32 qualifier_data_size, const void* qualifier_data,
                                       UInt32* data_size) {
    if (address == nullptr || data_size == nullptr) return kCMIOHardwareIllegalOperationError;
    if (object_id == kCMIOObjectSystemObject) {
        PlugInHost::Get().EnsureLoaded();
        auto value = SystemProperty(*address);
        if (!value.known) return kCMIOHardwareUnknownPropertyError;
        *data_size = static_cast<UInt32>(value.bytes.size());
        return kCMIOHardwareNoError;
    }
    auto plug_in = Route(object_id);
    if (plug_in == nullptr) return kCMIOHardwareBadObjectError;
    return (*plug_in)->ObjectGetPropertyDataSize(plug_in, object_id, address, qualifier_data_size,
                                                 qualifier_data, data_size);
}

// Buffer-size rules: data may be null only when data_size is 0. Such a call on the system object
// reports zero bytes used.
OSStatus CMIOObjectGetPropertyData(CMIOObjectID object_id, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifier_data_size, const void* qualifier_data,
                                   UInt32 data_size, UInt32* data_used, void* data) {
    if (address == nullptr || data_used == nullptr || (data == nullptr && data_size > 0))
        return kCMIOHardwareIllegalOperationError;
    if (object_id == kCMIOObjectSystemObject) {
        PlugInHost::Get().EnsureLoaded();
        auto value = SystemProperty(*address);
        if (!value.known) return kCMIOHardwareUnknownPropertyError;
        // A short buffer takes whole items only, as the system object's lists are arrays.
        UInt32 used = std::min<UInt32>(data_size, static_cast<UInt32>(value.bytes.size()));
        // Example: a 12-byte device list and a 10-byte buffer give min 10. Then 10 minus 10 % 4
        // leaves 8, so two IDs are copied and data_used is 8.
        used -= used % sizeof(UInt32);
        if (used > 0) std::memcpy(data, value.bytes.data(), used);
        *data_used = used;
        return kCMIOHardwareNoError;
    }
    auto plug_in = Route(object_id);
    if (plug_in == nullptr) return kCMIOHardwareBadObjectError;
    return (*plug_in)->ObjectGetPropertyData(plug_in, object_id, address, qualifier_data_size,
                                             qualifier_data, data_size, data_used, data);
}

OSStatus CMIOObjectSetPropertyData(CMIOObjectID object_id, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifier_data_size, const void* qualifier_data,
                                   UInt32 data_size, const void* data) {
    if (address == nullptr || (data == nullptr && data_size > 0))
        return kCMIOHardwareIllegalOperationError;
    // The system object has no settable property, so every set on it is refused, including for
    // unknown selectors.
    if (object_id == kCMIOObjectSystemObject) return kCMIOHardwareIllegalOperationError;
    auto plug_in = Route(object_id);
    if (plug_in == nullptr) return kCMIOHardwareBadObjectError;
    return (*plug_in)->ObjectSetPropertyData(plug_in, object_id, address, qualifier_data_size,
                                             qualifier_data, data_size, data);
}

// The registry stores listeners for any ID, even one no plug-in owns, and rejects a null proc.
// Only after a successful add is the owning plug-in told.
OSStatus CMIOObjectAddPropertyListener(CMIOObjectID object_id,
                                       const CMIOObjectPropertyAddress* address,
                                       CMIOObjectPropertyListenerProc listener, void* client_data) {
    if (address == nullptr) return kCMIOHardwareIllegalOperationError;
    OSStatus status = Registry::Get().AddListener(object_id, *address, listener, client_data);
    if (status == kCMIOHardwareNoError) TellListenerChange(object_id, *address, true);
    return status;
}

// Removal needs the same ID, address fields, proc and client data as the add. Wildcards are
// compared as plain values here, and one call removes one entry.
OSStatus CMIOObjectRemovePropertyListener(CMIOObjectID object_id,
                                          const CMIOObjectPropertyAddress* address,
                                          CMIOObjectPropertyListenerProc listener,
                                          void* client_data) {
    if (address == nullptr) return kCMIOHardwareIllegalOperationError;
    OSStatus status = Registry::Get().RemoveListener(object_id, *address, listener, client_data);
    if (status == kCMIOHardwareNoError) TellListenerChange(object_id, *address, false);
    return status;
}

void CMIOObjectShow(CMIOObjectID object_id) {
    // The system object never has a registry record, so it and any unknown ID are printed as a
    // bare ID to stderr.
    auto plug_in = Route(object_id);
    if (plug_in != nullptr)
        (*plug_in)->ObjectShow(plug_in, object_id);
    else
        std::fprintf(stderr, "CMIOObject %u\n", object_id);
}

// Routed by the device ID alone; the stream ID is passed to the plug-in unchecked.
OSStatus CMIODeviceStartStream(CMIODeviceID device_id, CMIOStreamID stream_id) {
    auto plug_in = Route(device_id);
    if (plug_in == nullptr) return kCMIOHardwareBadDeviceError;
    return (*plug_in)->DeviceStartStream(plug_in, device_id, stream_id);
}

OSStatus CMIODeviceStopStream(CMIODeviceID device_id, CMIOStreamID stream_id) {
    auto plug_in = Route(device_id);
    if (plug_in == nullptr) return kCMIOHardwareBadDeviceError;
    return (*plug_in)->DeviceStopStream(plug_in, device_id, stream_id);
}

OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID stream_id,
                                   CMIODeviceStreamQueueAlteredProc queue_altered_proc,
                                   void* queue_altered_ref_con, CMSimpleQueueRef* queue) {
    auto plug_in = Route(stream_id);
    if (plug_in == nullptr) return kCMIOHardwareBadStreamError;
    return (*plug_in)->StreamCopyBufferQueue(plug_in, stream_id, queue_altered_proc,
                                             queue_altered_ref_con, queue);
}

// Plug-ins call this. The new object is unpublished, so calls to its ID fail with bad-object until
// it is announced through CMIOObjectsPublishedAndDied. Owner and class are recorded without
// checks.
OSStatus CMIOObjectCreate(CMIOHardwarePlugInRef owning_plug_in, CMIOObjectID owner,
                          CMIOClassID class_id, CMIOObjectID* object_id) {
    if (owning_plug_in == nullptr || object_id == nullptr)
        return kCMIOHardwareIllegalOperationError;
    *object_id = Registry::Get().Create(owning_plug_in, owner, class_id);
    return kCMIOHardwareNoError;
}

OSStatus CMIOObjectsPublishedAndDied(CMIOHardwarePlugInRef owning_plug_in, CMIOObjectID owner,
                                     UInt32 number_published, const CMIOObjectID published[],
                                     UInt32 number_dead, const CMIOObjectID dead[]) {
    // A null array is accepted only with a zero count, which copies into an empty vector.
    if ((number_published > 0 && published == nullptr) || (number_dead > 0 && dead == nullptr))
        return kCMIOHardwareIllegalOperationError;
    return Registry::Get().PublishedAndDied(
        owning_plug_in, owner, std::vector<CMIOObjectID>(published, published + number_published),
        std::vector<CMIOObjectID>(dead, dead + number_dead));
}

// The calling plug-in is ignored and any ID may be named. Matching listeners run on the caller's
// thread before this returns.
OSStatus CMIOObjectPropertiesChanged(CMIOHardwarePlugInRef, CMIOObjectID object_id,
                                     UInt32 number_addresses,
                                     const CMIOObjectPropertyAddress addresses[]) {
    if (number_addresses > 0 && addresses == nullptr) return kCMIOHardwareIllegalOperationError;
    Registry::Get().Changed(
        object_id, std::vector<CMIOObjectPropertyAddress>(addresses, addresses + number_addresses));
    return kCMIOHardwareNoError;
}
}
