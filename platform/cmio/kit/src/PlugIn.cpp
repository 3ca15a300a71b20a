/*
 * Exposes a plug-in object to the host through a C function table whose entries all funnel into
 * the object model. Each entry that names an object looks the ID up, takes that object's state
 * mutex, runs the work and turns any thrown error into an OSStatus, so no exception crosses the C
 * boundary. Device and stream entries also check the object's class before calling into it. The
 * PlugIn object owns the interface struct, whose table is a per-instance copy of the default
 * table, counts references for the host and keeps a list of devices whose IDs it reports as owned
 * objects.
 */
#include <CMIO_DP_Device.h>
#include <CMIO_DP_PlugIn.h>
#include <CMIO_DP_Stream.h>

#include <algorithm>
#include <new>

namespace CMIO::DP {
namespace {

// Runs ACTION and turns what it throws into the status of an interface call.
template <class F>
OSStatus Guarded(F&& action) {
    // Catch order matters: kit exceptions give their own error, a bare thrown OSStatus is passed
    // through, and anything else becomes the unspecified error.
    try {
        action();
        return kCMIOHardwareNoError;
    } catch (const Exception& failure) {
        return failure.GetError();
    } catch (OSStatus status) {
        return status;
    } catch (...) {
        return kCMIOHardwareUnspecifiedError;
    }
}

// An ID that no longer resolves throws the bad-object error, which Guarded turns into the call's
// status.
Object& ObjectFor(CMIOObjectID object_id) {
    Object* object = Object::GetObjectByID(object_id);
    ThrowIfNot(object != nullptr, kCMIOHardwareBadObjectError);
    return *object;
}

// A mutex registered for the ID wins; otherwise the object's own mutex is used, which for a stream
// is its device's mutex, so stream calls serialize with device calls.
Mutex* MutexFor(Object& object) {
    Mutex* mutex = Object::GetObjectStateMutexByID(object.GetObjectID());
    return mutex != nullptr ? mutex : object.GetObjectStateMutex();
}

// Runs ACTION on the object under its state mutex.
template <class F>
OSStatus OnObject(CMIOObjectID object_id, F&& action) {
    return Guarded([&] {
        Object& object = ObjectFor(object_id);
        Mutex* mutex = MutexFor(object);
        // With no mutex at all, the action runs unlocked.
        if (mutex == nullptr) return action(object);
        Mutex::Locker locker(*mutex);
        action(object);
    });
}

// The dynamic_cast checks the object's class, so a stream ID passed to a device call fails with
// the caller's chosen error rather than misbehaving.
template <class T>
T& As(Object& object, OSStatus error) {
    auto* typed = dynamic_cast<T*>(&object);
    ThrowIfNot(typed != nullptr, error);
    return *typed;
}

// One interface struct answers both IUnknown and the plug-in interface, so the same pointer is
// returned for either and the count goes up by one, as COM requires.
HRESULT QueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    bool known = CFUUIDBytesEqual(iid, IUnknownUUIDBytes) ||
                 CFUUIDBytesEqual(iid, kCMIOHardwarePlugInInterfaceIDBytes);
    if (!known) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    PlugIn::FromInterface(static_cast<CMIOHardwarePlugInRef>(self))->Retain();
    *ppv = self;
    return S_OK;
}

ULONG AddRef(void* self) {
    return PlugIn::FromInterface(static_cast<CMIOHardwarePlugInRef>(self))->Retain();
}

ULONG ReleaseEntry(void* self) {
    return PlugIn::FromInterface(static_cast<CMIOHardwarePlugInRef>(self))->Release();
}

// Goes back through the table with an unknown ID, so both initialize entries share the locking
// path in InitializeWithObjectIDEntry.
OSStatus Initialize(CMIOHardwarePlugInRef self) {
    return (*self)->InitializeWithObjectID(self, kCMIOObjectUnknown);
}

OSStatus TeardownEntry(CMIOHardwarePlugInRef self) {
    return Guarded([&] {
        PlugIn& plug_in = *PlugIn::FromInterface(self);
        Mutex::Locker locker(plug_in.GetStateMutex());
        plug_in.Teardown();
    });
}

// Has no status to return, so a bad ID or a failure inside Show is silently dropped.
void ObjectShow(CMIOHardwarePlugInRef, CMIOObjectID object_id) {
    OnObject(object_id, [](Object& object) { object.Show(); });
}

Boolean ObjectHasProperty(CMIOHardwarePlugInRef, CMIOObjectID object_id,
                          const CMIOObjectPropertyAddress* address) {
    // Stays false when the address or object is bad, so lookup failures read as "no such
    // property".
    bool has = false;
    if (address == nullptr) return false;
    OnObject(object_id, [&](Object& object) { has = object.HasProperty(*address); });
    return has;
}

OSStatus ObjectIsPropertySettable(CMIOHardwarePlugInRef, CMIOObjectID object_id,
                                  const CMIOObjectPropertyAddress* address, Boolean* settable) {
    if (address == nullptr || settable == nullptr) return kCMIOHardwareIllegalOperationError;
    return OnObject(object_id, [&](Object& object) {
        // A property the object lacks is an error here, not a false answer.
        ThrowIfNot(object.HasProperty(*address), kCMIOHardwareUnknownPropertyError);
        *settable = object.IsPropertySettable(*address);
    });
}

OSStatus ObjectGetPropertyDataSize(CMIOHardwarePlugInRef, CMIOObjectID object_id,
                                   const CMIOObjectPropertyAddress* address, UInt32 qualifier_size,
                                   const void* qualifier, UInt32* data_size) {
    if (address == nullptr || data_size == nullptr) return kCMIOHardwareIllegalOperationError;
    return OnObject(object_id, [&](Object& object) {
        *data_size = object.GetPropertyDataSize(*address, qualifier_size, qualifier);
    });
}

OSStatus ObjectGetPropertyData(CMIOHardwarePlugInRef, CMIOObjectID object_id,
                               const CMIOObjectPropertyAddress* address, UInt32 qualifier_size,
                               const void* qualifier, UInt32 data_size, UInt32* data_used,
                               void* data) {
    // A null buffer is accepted only when its size is zero.
    if (address == nullptr || data_used == nullptr || (data == nullptr && data_size > 0))
        return kCMIOHardwareIllegalOperationError;
    *data_used = 0;
    return OnObject(object_id, [&](Object& object) {
        object.GetPropertyData(*address, qualifier_size, qualifier, data_size, *data_used, data);
    });
}

OSStatus ObjectSetPropertyData(CMIOHardwarePlugInRef, CMIOObjectID object_id,
                               const CMIOObjectPropertyAddress* address, UInt32 qualifier_size,
                               const void* qualifier, UInt32 data_size, const void* data) {
    if (address == nullptr || (data == nullptr && data_size > 0))
        return kCMIOHardwareIllegalOperationError;
    return OnObject(object_id, [&](Object& object) {
        object.SetPropertyData(*address, qualifier_size, qualifier, data_size, data);
    });
}

// Only confirms that the ID names a Device; the table puts it in both slots between the property
// entries and stream start.
OSStatus DeviceNothing(CMIOHardwarePlugInRef, CMIODeviceID device) {
    return OnObject(device,
                    [](Object& object) { As<Device>(object, kCMIOHardwareBadDeviceError); });
}

OSStatus DeviceStartStream(CMIOHardwarePlugInRef, CMIODeviceID device, CMIOStreamID stream) {
    return OnObject(device, [&](Object& object) {
        As<Device>(object, kCMIOHardwareBadDeviceError).StartStream(stream);
    });
}

OSStatus DeviceStopStream(CMIOHardwarePlugInRef, CMIODeviceID device, CMIOStreamID stream) {
    return OnObject(device, [&](Object& object) {
        As<Device>(object, kCMIOHardwareBadDeviceError).StopStream(stream);
    });
}

OSStatus DeviceProcessAVCCommand(CMIOHardwarePlugInRef, CMIODeviceID, CMIODeviceAVCCommand*) {
    return kCMIOHardwareUnsupportedOperationError;
}

OSStatus DeviceProcessRS422Command(CMIOHardwarePlugInRef, CMIODeviceID device,
                                   CMIODeviceRS422Command* command) {
    if (command == nullptr) return kCMIOHardwareIllegalOperationError;
    return OnObject(device, [&](Object& object) {
        As<Device>(object, kCMIOHardwareBadDeviceError).ProcessRS422Command(*command);
    });
}

OSStatus StreamCopyBufferQueue(CMIOHardwarePlugInRef, CMIOStreamID stream,
                               CMIODeviceStreamQueueAlteredProc proc, void* ref_con,
                               CMSimpleQueueRef* queue) {
    if (queue == nullptr) return kCMIOHardwareIllegalOperationError;
    *queue = nullptr;
    return OnObject(stream, [&](Object& object) {
        *queue = As<Stream>(object, kCMIOHardwareBadStreamError).CopyBufferQueue(proc, ref_con);
    });
}

OSStatus StreamDeckUnsupported(CMIOHardwarePlugInRef, CMIOStreamID) {
    return kCMIOHardwareUnsupportedOperationError;
}

OSStatus StreamDeckJog(CMIOHardwarePlugInRef, CMIOStreamID, SInt32) {
    return kCMIOHardwareUnsupportedOperationError;
}

OSStatus StreamDeckCueTo(CMIOHardwarePlugInRef, CMIOStreamID, Float64, Boolean) {
    return kCMIOHardwareUnsupportedOperationError;
}

// Copied into each PlugIn's interface member; the first slot is the reserved entry and stays null.
const CMIOHardwarePlugInInterface kDefaultTable = {
    nullptr,
    QueryInterface,
    AddRef,
    ReleaseEntry,
    Initialize,
    PlugIn::InitializeWithObjectIDEntry,
    TeardownEntry,
    ObjectShow,
    ObjectHasProperty,
    ObjectIsPropertySettable,
    ObjectGetPropertyDataSize,
    ObjectGetPropertyData,
    ObjectSetPropertyData,
    DeviceNothing,
    DeviceNothing,
    DeviceStartStream,
    DeviceStopStream,
    DeviceProcessAVCCommand,
    DeviceProcessRS422Command,
    StreamCopyBufferQueue,
    StreamDeckUnsupported,
    StreamDeckUnsupported,
    StreamDeckJog,
    StreamDeckCueTo,
};

// Reads one UInt32 system property; a failed read, or any result not exactly four bytes long,
// yields 0.
UInt32 SystemValue(CMIOObjectPropertySelector selector) {
    CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal,
                                      kCMIOObjectPropertyElementMain};
    UInt32 value = 0;
    UInt32 used = 0;
    CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, sizeof value, &used,
                              &value);
    return used == sizeof value ? value : 0;
}

}  // namespace

// The plug-in passes itself as its own owning plug-in and starts with an unknown ID, which
// InitializeWithObjectID replaces later.
PlugIn::PlugIn(CFUUIDRef factory_uuid)
    : Object(kCMIOObjectUnknown, kCMIOPlugInClassID, *this),
      interface_{nullptr, this, kDefaultTable},
      factory_uuid_(static_cast<CFUUIDRef>(CFRetain(factory_uuid))) {
    // A plug-in ref points at table_pointer, so it must point at this instance's own table copy,
    // not at the shared default.
    interface_.table_pointer = &interface_.table;
}

PlugIn::~PlugIn() {
    if (factory_uuid_ != nullptr) CFRelease(factory_uuid_);
}

// Works because table_pointer is the struct's first member, so the ref's address is the
// Interface's address.
PlugIn* PlugIn::FromInterface(CMIOHardwarePlugInRef interface) {
    return reinterpret_cast<Interface*>(interface)->owner;
}

UInt32 PlugIn::Retain() {
    return ++references_;
}

// The last release destroys the plug-in, so the interface pointer must not be used after a call
// that returns 0.
UInt32 PlugIn::Release() {
    UInt32 left = --references_;
    if (left == 0) delete this;
    return left;
}

void PlugIn::InitializeWithObjectID(CMIOObjectID object_id) {
    // The ID is set before Initialize so that registration during initialization sees the
    // host-assigned ID.
    SetObjectID(object_id);
    Initialize();
}

void PlugIn::Teardown() {
    Object::Teardown();
}

OSStatus PlugIn::InitializeWithObjectIDEntry(CMIOHardwarePlugInRef self, CMIOObjectID object_id) {
    return Guarded([&] {
        PlugIn& plug_in = *FromInterface(self);
        Mutex::Locker locker(plug_in.GetStateMutex());
        plug_in.InitializeWithObjectID(object_id);
    });
}

void PlugIn::AddDevice(Device& device) {
    // Adding a device twice keeps a single entry.
    if (std::find(devices_.begin(), devices_.end(), &device) == devices_.end())
        devices_.push_back(&device);
}

void PlugIn::RemoveDevice(Device& device) {
    // Removes every copy; an unknown device is a no-op.
    devices_.erase(std::remove(devices_.begin(), devices_.end(), &device), devices_.end());
}

// IDs come out in the order devices were added.
std::vector<CMIOObjectID> PlugIn::GetOwnedObjects() const {
    std::vector<CMIOObjectID> ids;
    for (auto* device : devices_)
        ids.push_back(device->GetObjectID());
    return ids;
}

// A failed system read counts as false.
bool PlugIn::IsMasterProcess() {
    return SystemValue(kCMIOHardwarePropertyProcessIsMaster) != 0;
}

bool PlugIn::IsInitingOrExiting() {
    return SystemValue(kCMIOHardwarePropertyIsInitingOrExiting) != 0;
}

}  // namespace CMIO::DP
