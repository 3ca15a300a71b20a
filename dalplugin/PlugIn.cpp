/*
 * Runs the plug-in object: it gates initialization on the application being installed and keeps a
 * Mach event port watched by a dispatch source on the main queue. Whenever an event says the
 * device states changed, it reconciles its device list with the assistant's. An assistant death
 * removes every device and reconnects while the respawn limit allows. Devices are owned in
 * mDevices, published to and killed from the host with the state mutex released, and torn down in
 * a fixed order.
 */
#include "PlugIn.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <mach/mach.h>
#include "common/ClockAndErrors.h"

#include "AssistantClient.h"
#include "Device.h"
#include "Diagnostics.h"
#include "Installation.h"
#include "PlugInStatus.h"
#include "Stream.h"

namespace CMIO::DP::Sample {

namespace {

// This is how long a receive waits once the source has fired.
constexpr mach_msg_timeout_t kEventReceiveTimeoutMs = 1000;
// This is the message id for changed device states; MACH_NOTIFY_SEND_ONCE stands for the
// assistant's death.
constexpr mach_msg_id_t kDeviceStatesChanged = 0;

// The event port's messages are taken by the dispatch source, never by a run loop.
void IgnoreMessage(CFMachPortRef, void*, CFIndex, void*) {}

// One message of at most 32 bytes: a time-out counts as a device-state change, any other
// failure as the assistant's death.
mach_msg_id_t ReceiveEvent(mach_port_t port) {
    // The receive buffer is zero-filled; a larger message fails to be received and is treated as a
    // death.
    union {
        mach_msg_header_t head;
        uint8_t bytes[32];
    } buffer{};
    kern_return_t kr = mach_msg(&buffer.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof(buffer),
                                port, kEventReceiveTimeoutMs, MACH_PORT_NULL);
    if (kr == KERN_SUCCESS) {
        const mach_msg_id_t id = buffer.head.msgh_id;
        mach_msg_destroy(&buffer.head);  // whatever rights it may carry
        return id;
    }
    const FourCCText text = FourCCString(uint32_t(kr));
    Print("CMIO::DP::Sample::PlugIn::DeviceEvent: failed to receive the message, Error: %ld (%s) ",
          long(kr), text.text);
    // For example, MACH_RCV_TIMED_OUT after 1000 ms yields 0 and a device-state refresh, while
    // MACH_RCV_INVALID_NAME yields a death.
    return kr == MACH_RCV_TIMED_OUT ? kDeviceStatesChanged : MACH_NOTIFY_SEND_ONCE;
}

void PublishOrKill(PlugIn& plugIn, CMIOObjectID id, bool published) {
    // The state mutex is released for the host call and taken again when the unlocker goes. The
    // one id is either published or died, never both.
    Mutex::Unlocker unlocker(plugIn.GetStateMutex());
    OSStatus status = CMIOObjectsPublishedAndDied(plugIn.GetInterface(), kCMIOObjectSystemObject,
                                                  published ? 1 : 0, &id, published ? 0 : 1, &id);
    ThrowIfError(status);
}

// Runs a deck command on a stream under its state mutex, as the kit's entries do.
template <class F>
OSStatus OnStream(CMIOStreamID id, F&& command) {
    try {
        // An id whose object is not a Stream gives kCMIOHardwareBadStreamError; other failures
        // become the thrown status or the unspecified error.
        auto* stream = dynamic_cast<Stream*>(Object::GetObjectByID(id));
        if (!stream) return kCMIOHardwareBadStreamError;
        Mutex::Locker locker(stream->GetObjectStateMutex());
        command(*stream);
        return kCMIOHardwareNoError;
    } catch (const StatusError& e) {
        return e.GetError();
    } catch (...) {
        return kCMIOHardwareUnspecifiedError;
    }
}

OSStatus DeckPlayEntry(CMIOHardwarePlugInRef, CMIOStreamID id) {
    return OnStream(id, [](Stream& s) { s.DeckPlay(); });
}

OSStatus DeckStopEntry(CMIOHardwarePlugInRef, CMIOStreamID id) {
    return OnStream(id, [](Stream& s) { s.DeckStop(); });
}

OSStatus DeckJogEntry(CMIOHardwarePlugInRef, CMIOStreamID id, SInt32 speed) {
    return OnStream(id, [&](Stream& s) { s.DeckJog(speed); });
}

OSStatus DeckCueToEntry(CMIOHardwarePlugInRef, CMIOStreamID id, Float64 frame, Boolean play) {
    return OnStream(id, [&](Stream& s) { s.DeckCueTo(frame, play != 0); });
}

}  // namespace

// Shared with the source's handlers, which may still be queued when the plug-in goes.
struct PlugIn::EventContext {
    // The lock is taken by each handler run and by the destructor, so a handler sees either the
    // live plug-in or null.
    std::mutex lock;
    PlugIn* plugIn;
};

// The respawn limit counts from construction time. The table's initialize entry is replaced by the
// installation gate, and the deck entries by OnStream wrappers.
PlugIn::PlugIn(CFUUIDRef factoryUUID) : DP::PlugIn(factoryUUID), mRespawn(HostNanosNow()) {
    CMIOHardwarePlugInInterface& table = GetInterfaceTable();
    table.InitializeWithObjectID = GatedInitializeWithObjectID;
    table.StreamDeckPlay = DeckPlayEntry;
    table.StreamDeckStop = DeckStopEntry;
    table.StreamDeckJog = DeckJogEntry;
    table.StreamDeckCueTo = DeckCueToEntry;
}

PlugIn::~PlugIn() {
    CancelEventSource();
    // The pointer is cleared under the context's lock, so a handler already queued finds no
    // plug-in.
    if (mEventContext) {
        std::lock_guard<std::mutex> lock(mEventContext->lock);
        mEventContext->plugIn = nullptr;
    }
    mAssistantPort.Reset();
}

OSStatus PlugIn::GatedInitializeWithObjectID(CMIOHardwarePlugInRef self, CMIOObjectID objectID) {
    // Without the application, the host gets kCMIOHardwareNotRunningError and the base
    // initialization never runs.
    if (!ApplicationInstalled()) return kCMIOHardwareNotRunningError;
    return InitializeWithObjectIDEntry(self, objectID);
}

void PlugIn::InitializeWithObjectID(CMIOObjectID objectID) {
    Mutex::Locker locker(GetStateMutex());
    DP::PlugIn::InitializeWithObjectID(objectID);
    SetObjectStateMutexForID(objectID, &GetStateMutex());
    // The event port must exist before UpdateDeviceStates, which hands it to the assistant with
    // the state request.
    CreateEventSource();
    mAssistantPort.Reset(DPA::Sample::GetPort());
    UpdateDeviceStates();
}

void PlugIn::CreateEventSource() {
    auto port = std::make_shared<MachReceivePort>(IgnoreMessage, this);
    dispatch_source_t source = dispatch_source_create(
        DISPATCH_SOURCE_TYPE_MACH_RECV, port->GetPort(), 0, dispatch_get_main_queue());
    if (!source) {
        Print(
            "CMIO::DP::Sample::PlugIn::InitializeWithObjectID: failed to create the mach port "
            "event source");
        ThrowStatus(kCMIOHardwareUnspecifiedError);
    }
    mEventPort = port;
    mEventContext = std::make_shared<EventContext>();
    mEventContext->plugIn = this;
    auto context = mEventContext;
    const mach_port_t eventPort = port->GetPort();
    // The handler holds only the context and the port's name; the port object itself is kept alive
    // by the cancel handler.
    dispatch_source_set_event_handler(source, [context, eventPort] {
        std::lock_guard<std::mutex> lock(context->lock);
        if (context->plugIn) DeviceEvent(*context->plugIn, eventPort);
    });
    // The port goes with the last handler that may still read it.
    dispatch_source_set_cancel_handler(source, [port]() mutable { port.reset(); });
    mEventSource = source;
    dispatch_resume(source);
}

void PlugIn::CancelEventSource() {
    if (!mEventSource) return;
    // Cancel is asynchronous, and the cancel handler still holds the port, so resetting mEventPort
    // here does not free it under a running handler.
    dispatch_source_cancel(mEventSource);
    dispatch_release(mEventSource);
    mEventSource = nullptr;
    mEventPort.reset();
}

void PlugIn::DeviceEvent(PlugIn& plugIn, mach_port_t eventPort) {
    // The port lives until the source's cancel handler, which runs after this handler.
    const mach_msg_id_t id = ReceiveEvent(eventPort);
    try {
        // The event is received before the state mutex is taken; after teardown, events are
        // ignored, and errors are swallowed here.
        Mutex::Locker locker(plugIn.GetStateMutex());
        if (!plugIn.mTornDown) plugIn.HandleEvent(id);
    } catch (const StatusError&) {
        // Printed where it failed; the plug-in goes on with what it has.
    } catch (const std::exception&) {
    }
}

void PlugIn::HandleEvent(mach_msg_id_t id) {
    if (id == kDeviceStatesChanged)
        UpdateDeviceStates();
    else if (id == MACH_NOTIFY_SEND_ONCE)
        AssistantDied();
}

void PlugIn::AssistantDied() {
    // Devices go first, whether or not the assistant is respawned.
    RemoveAllDevices();
    if (!mRespawn.ShouldRespawn(HostNanosNow())) {
        Print(
            "CMIO::DP::Sample::PlugIn::DeviceEvent: The Assistant has crashed...not respawning "
            "since it has crashed to much");
        return;
    }
    Print("CMIO::DP::Sample::PlugIn::DeviceEvent: The Assistant has crashed...respawning it");
    // A fresh port comes from GetPort, then a full state refresh brings the devices back.
    mAssistantPort.Reset(DPA::Sample::GetPort());
    UpdateDeviceStates();
}

void PlugIn::UpdateDeviceStates() {
    DPA::Sample::DeviceStates states;
    DPA::Sample::GetDeviceStates(mAssistantPort, mEventPort->GetPort(), states);
    // Removals are collected first, because DeviceRemoved erases from mDevices and would break the
    // loop over it.
    std::vector<Device*> gone;
    for (const auto& device : mDevices) {
        bool listed = false;
        for (uint32_t j = 0; j < states.Count() && !listed; ++j)
            listed = states.Guid(j) == device->GetGUID();
        if (!listed) gone.push_back(device.get());
    }
    for (Device* device : gone)
        DeviceRemoved(*device);
    // Then each listed GUID without a device is added; after a successful add, a repeat of that
    // GUID finds the device and is skipped.
    for (uint32_t j = 0; j < states.Count(); ++j)
        if (!FindDeviceByGUID(states.Guid(j)))
            DeviceArrived(states.Guid(j), states.RegistryPath(j));
}

void PlugIn::DeviceArrived(uint64_t guid, std::string_view registryPath) {
    Device* added = nullptr;
    try {
        CMIOObjectID id = kCMIOObjectUnknown;
        ThrowIfError(
            CMIOObjectCreate(GetInterface(), kCMIOObjectSystemObject, kCMIODeviceClassID, &id));
        // The device shares the plug-in's assistant port, and its own state mutex is registered
        // for its id.
        auto device = std::make_unique<Device>(*this, id, mAssistantPort, guid, registryPath);
        device->Initialize();
        if (IsMasterProcess()) device->RestoreSettings();
        SetObjectStateMutexForID(id, device->GetObjectStateMutex());
        added = mDevices.emplace_back(std::move(device)).get();
        AddDevice(*added);
        PublishOrKill(*this, id, true);
    } catch (...) {
        // Only a device already in mDevices is removed and dropped; the failure is reported
        // through MyErr and not thrown.
        if (added) {
            RemoveDevice(*added);
            DropDevice(*added);
        }
        MyErr(errc::kDeviceSetUp);
    }
}

void PlugIn::DeviceRemoved(Device& device) {
    // The order is: unplug, save settings in the master process, announce death, remove from the
    // kit, tear down, then destroy.
    device.Unplug();
    if (IsMasterProcess()) device.SaveSettings();
    try {
        PublishOrKill(*this, device.GetObjectID(), false);
    } catch (const StatusError&) {
        // The programs' view is the host's; the device goes all the same.
    }
    RemoveDevice(device);
    device.Teardown();
    DropDevice(device);
}

void PlugIn::DropDevice(Device& device) {
    std::erase_if(mDevices, [&](const auto& owned) { return owned.get() == &device; });
}

void PlugIn::RemoveAllDevices() {
    while (!mDevices.empty())
        DeviceRemoved(*mDevices.front());
}

Device* PlugIn::FindDeviceByGUID(uint64_t guid) const {
    for (const auto& device : mDevices)
        if (device->GetGUID() == guid) return device.get();
    return nullptr;
}

Device& PlugIn::GetDeviceByGUID(uint64_t guid) const {
    Device* device = FindDeviceByGUID(guid);
    if (!device) ThrowStatus(kCMIOHardwareBadDeviceError);
    return *device;
}

void PlugIn::Teardown() {
    Mutex::Locker locker(GetStateMutex());
    // The source goes first and mTornDown is set, so a handler already queued does nothing more.
    CancelEventSource();
    mTornDown = true;
    if (!IsInitingOrExiting() || IsMasterProcess()) {
        RemoveAllDevices();
    } else {
        for (const auto& device : mDevices) {
            device->Unplug();
            device->Finalize();
        }
    }
    DP::PlugIn::Teardown();
}

bool PlugIn::HasProperty(const CMIOObjectPropertyAddress& address) const {
    if (address.mSelector == kCMIOObjectPropertyName) return true;
    return DP::PlugIn::HasProperty(address);
}

bool PlugIn::IsPropertySettable(const CMIOObjectPropertyAddress& address) const {
    if (address.mSelector == kCMIOObjectPropertyName) return false;
    return DP::PlugIn::IsPropertySettable(address);
}

UInt32 PlugIn::GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                                   const void* qualifier) const {
    if (address.mSelector == kCMIOObjectPropertyName) return sizeof(CFStringRef);
    return DP::PlugIn::GetPropertyDataSize(address, qualifierSize, qualifier);
}

void PlugIn::GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 dataSize, UInt32& dataUsed,
                             void* data) const {
    if (address.mSelector != kCMIOObjectPropertyName)
        return DP::PlugIn::GetPropertyData(address, qualifierSize, qualifier, dataSize, dataUsed,
                                           data);
    if (dataSize != sizeof(CFStringRef)) ThrowStatus(kCMIOHardwareBadPropertySizeError);
    // The name is handed out with an added retain for the caller.
    CFStringRef name = CFSTR("com.tovra.cmio.DAL.camera");
    *static_cast<CFStringRef*>(data) = static_cast<CFStringRef>(CFRetain(name));
    dataUsed = sizeof(CFStringRef);
}

}  // namespace CMIO::DP::Sample
