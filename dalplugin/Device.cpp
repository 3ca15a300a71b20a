/*
 * Mirrors one device owned by the assistant as a DAL device object with its streams and
 * properties. The constructor caches two flags and opens an event port. Initialize then builds
 * streams from the assistant's stream configuration, builds the device-level properties and puts
 * the event port on the main run loop, undoing all of it if any step throws. The assistant signals
 * changes on that port; Event dispatches them to UpdatePropertyStates or UpdateControlStates,
 * which fetch what changed since the last stamp and renew the one-shot registration. Work on
 * streams and properties is done under the device state mutex, which each stream shares.
 */
#include "Device.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include <CMIO_DP_PlugIn.h>
#include <mach/mach.h>

#include "AssistantClient.h"
#include "Diagnostics.h"
#include "PlugInStatus.h"
#include "Stream.h"

namespace CMIO::DP::Sample {

namespace {

constexpr CMIOObjectPropertySelector kLinkedAndSyncedUID = CMFourCC("plsd");
constexpr CMIOObjectPropertySelector kLinkedUID = CMFourCC("plud");

// Selectors this device does not have, although the kit would answer some of them.
bool IsAbsent(CMIOObjectPropertySelector selector) {
    switch (selector) {
        case kLinkedAndSyncedUID:
        case kLinkedUID:
        case kCMIODevicePropertyPlugIn:
        case CMFourCC("pmac"):
        case kCMIODevicePropertyClientSyncDiscontinuity:
        case CMFourCC("pmsc"):
            return true;
        default:
            return false;
    }
}

CFStringRef MakeString(const char* text) {
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

CMIOObjectPropertyAddress GlobalAddress(CMIOObjectPropertySelector selector) {
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

}  // namespace

// Both assistant reads can throw, which aborts construction. The event port gets `this` as its
// info, and Event casts it back.
Device::Device(DP::PlugIn& plugIn, CMIODeviceID objectID, mach_port_t assistantPort, uint64_t guid,
               std::string_view registryPath)
    : StreamOwner(objectID, plugIn),
      mPlugIn(plugIn),
      mGUID(guid),
      mRegistryPath(registryPath),
      mAssistantPort(assistantPort) {
    mDeviceIsRunningSomewhere = DPA::Sample::GetDeviceIsRunningSomewhere(mAssistantPort, mGUID);
    mExcludeNonDALAccess = DPA::Sample::GetExcludeNonDALAccess(mAssistantPort, mGUID);
    mEventPort = std::make_unique<MachReceivePort>(Event, this);
}

Device::~Device() {
    // A no-op when Teardown or a failed Initialize already removed the source, because the flag
    // was cleared there.
    RemoveRunLoopSource();
}

void Device::Initialize() {
    DP::Device::Initialize();
    Mutex::Locker locker(GetStateMutex());
    // On failure every step is undone in reverse order and the error is rethrown.
    // ReleaseProperties and ReleaseStreams tolerate members that were never created.
    try {
        CreateStreams(kCMIODevicePropertyScopeInput);
        CreateProperties();
        AddRunLoopSource();
    } catch (...) {
        RemoveRunLoopSource();
        ReleaseProperties();
        ReleaseStreams(false);
        DP::Device::Teardown();
        throw;
    }
}

void Device::Teardown() {
    Mutex::Locker locker(GetStateMutex());
    RemoveRunLoopSource();
    ReleaseProperties();
    ReleaseStreams(false);
    DP::Device::Teardown();
}

void Device::Finalize() {
    // Finalizes the input streams first, then the output streams.
    for (bool input : {true, false})
        for (const auto& stream : mStreams)
            if (stream->IsInput() == input) stream->Finalize();
}

void Device::AddRunLoopSource() {
    CFRunLoopAddSource(CFRunLoopGetMain(), mEventPort->GetRunLoopSource(), kCFRunLoopCommonModes);
    // Recorded so that removal happens only once, whether it comes from Teardown, the catch in
    // Initialize or the destructor.
    mRunLoopSourceAdded = true;
}

void Device::RemoveRunLoopSource() {
    if (!mRunLoopSourceAdded) return;
    CFRunLoopRemoveSource(CFRunLoopGetMain(), mEventPort->GetRunLoopSource(),
                          kCFRunLoopCommonModes);
    mRunLoopSourceAdded = false;
}

void Device::CreateStreams(CMIOObjectPropertyScope scope) {
    // Each entry is one stream's channel count. Starting channels accumulate from 1: counts {2, 1}
    // create streams at channels 1 and 3, and FindStream later matches those numbers against an
    // address element.
    const std::vector<uint32_t> channels =
        DPA::Sample::GetStreamConfiguration(mAssistantPort, mGUID, scope);
    UInt32 startingChannel = 1;
    std::vector<CMIOObjectID> ids;
    for (uint32_t count : channels) {
        CMIOObjectID id = kCMIOObjectUnknown;
        ThrowIfError(
            CMIOObjectCreate(mPlugIn.GetInterface(), GetObjectID(), kCMIOStreamClassID, &id));
        auto stream = std::make_unique<Stream>(id, mPlugIn, *this, scope, startingChannel);
        stream->Initialize();
        AddStream(*mStreams.emplace_back(std::move(stream)));
        // Each stream shares the device's state mutex, so stream and device state change under one
        // lock.
        SetObjectStateMutexForID(id, &GetStateMutex());
        ids.push_back(id);
        startingChannel += count;
    }
    // All new streams are announced together once they all exist. If creation throws partway, the
    // streams already made stay in mStreams and are unannounced until the caller releases them.
    if (!ids.empty())
        ThrowIfError(CMIOObjectsPublishedAndDied(mPlugIn.GetInterface(), GetObjectID(),
                                                 UInt32(ids.size()), ids.data(), 0, nullptr));
}

// Tears down input streams, then output streams. Only when `announce` is true does it report their
// IDs as died; Initialize's unwind and Teardown pass false.
void Device::ReleaseStreams(bool announce) {
    std::vector<CMIOObjectID> ids;
    for (bool input : {true, false}) {
        for (const auto& stream : mStreams) {
            if (stream->IsInput() != input) continue;
            ids.push_back(stream->GetObjectID());
            RemoveStream(*stream);
            stream->Teardown();
        }
    }
    mStreams.clear();
    if (announce && !ids.empty())
        CMIOObjectsPublishedAndDied(mPlugIn.GetInterface(), GetObjectID(), 0, nullptr,
                                    UInt32(ids.size()), ids.data());
}

Stream* Device::FindStream(const CMIOObjectPropertyAddress& address) const {
    // Any scope other than input is matched against output streams. The element must equal a
    // stream's starting channel, so an element inside a stream's range finds nothing.
    const bool input = address.mScope == kCMIODevicePropertyScopeInput;
    for (const auto& stream : mStreams)
        if (stream->IsInput() == input &&
            stream->GetStartingDeviceChannelNumber() == address.mElement)
            return stream.get();
    return nullptr;
}

void Device::StreamDirectionChanged(CMIOObjectPropertyScope scope) {
    Mutex::Locker locker(GetStateMutex());
    // The old streams are announced as died before the new scope's streams are published, all
    // under the lock.
    ReleaseStreams(true);
    CreateStreams(scope);
}

void Device::CreateProperties() {
    // Stamped before the initial reads, so a change made during them is still reported by the next
    // UpdatePropertyStates.
    mLastPropertyUpdate = mach_absolute_time();
    // This passes false where the update path passes true for the same call.
    GetDeviceMasterProperty().SetMaster(DPA::Sample::GetDeviceMaster(mAssistantPort, mGUID), false);
    mHogMode =
        std::make_unique<Property::HogMode>(*this, DPA::Sample::GetHogMode(mAssistantPort, mGUID));
    mClientSyncDiscontinuity = std::make_unique<Property::ClientSyncDiscontinuity>(*this, false);
    mSMPTETimeCallback = std::make_unique<Property::SMPTETimeCallback>(*this);
    AddProperty(mHogMode.get());
    AddProperty(mClientSyncDiscontinuity.get());
    AddProperty(mSMPTETimeCallback.get());
    // Makes the first changed-since query and registers the event port for the next change.
    UpdatePropertyStates();
}

void Device::ReleaseProperties() {
    for (Property::Base* p : std::initializer_list<Property::Base*>{
             mHogMode.get(), mClientSyncDiscontinuity.get(), mSMPTETimeCallback.get()})
        if (p) RemoveProperty(p);
    mHogMode.reset();
    mClientSyncDiscontinuity.reset();
    mSMPTETimeCallback.reset();
}

void Device::Event(CFMachPortRef, void* message, CFIndex size, void* info) {
    auto& device = *static_cast<Device*>(info);
    auto* head = static_cast<mach_msg_header_t*>(message);
    // A null message or one shorter than a header is dropped.
    if (!head || size_t(size) < sizeof(mach_msg_header_t)) return;
    const mach_msg_id_t id = head->msgh_id;
    // The id is read first; the rights and out-of-line memory the message carries are then
    // destroyed.
    mach_msg_destroy(head);  // the notifications carry nothing we keep
    try {
        Mutex::Locker locker(device.GetStateMutex());
        // Id 1 refreshes controls and id 2 refreshes properties. Other ids are ignored. Exceptions
        // stop here because nothing above the run-loop callback can catch them.
        if (id == 1)
            device.UpdateControlStates(true);
        else if (id == 2)
            device.UpdatePropertyStates();
    } catch (const std::exception&) {
        // Printed where it failed.
    }
}

void Device::UpdatePropertyStates() {
    Mutex::Locker locker(GetStateMutex());
    // Taken before the query, so a change that lands while this runs falls after the next stamp
    // and is not lost.
    const uint64_t now = mach_absolute_time();
    // All-wildcard address: ask about every changed property of the device.
    const DPA::Sample::PropertyAddress wildcard{
        DPA::Sample::kWildcardSelector, DPA::Sample::kWildcardScope, DPA::Sample::kWildcardElement};
    const std::vector<DPA::Sample::PropertyAddress> changed = DPA::Sample::GetProperties(
        mAssistantPort, mGUID, mEventPort->GetPort(), mLastPropertyUpdate, wildcard);
    for (const DPA::Sample::PropertyAddress& a : changed) {
        try {
            // Global scope with element 0 goes to the device. Input and output scopes go to the
            // stream at that starting channel. Any other scope is ignored.
            if (a.scope == kCMIOObjectPropertyScopeGlobal && a.element == 0) {
                UpdateDeviceProperty(a.selector);
            } else if (a.scope == kCMIODevicePropertyScopeInput ||
                       a.scope == kCMIODevicePropertyScopeOutput) {
                const CMIOObjectPropertyAddress address{a.selector, a.scope, a.element};
                Stream* stream = FindStream(address);
                if (!stream) ThrowStatus(kCMIOHardwareUnknownPropertyError);
                stream->UpdatePropertyState(address, true);
            }
        } catch (const std::exception&) {
            Print(
                "CMIO::DP::Sample::Device::UpdatePropertyStates: failure updating property - %s "
                "- %s - %d",
                FourCCString(a.selector).text, FourCCString(a.scope).text, int(a.element));
        }
    }
    // Advanced even when some addresses failed. If GetProperties itself throws, the stamp stays
    // put and the same span is asked again next time.
    mLastPropertyUpdate = now;
}

void Device::UpdateDeviceProperty(CMIOObjectPropertySelector selector) {
    switch (selector) {
        case kCMIODevicePropertyDeviceIsRunningSomewhere:
            // Each cached flag is flipped, and listeners notified, only when the assistant's value
            // differs, so a repeated report stays silent.
            if (DPA::Sample::GetDeviceIsRunningSomewhere(mAssistantPort, mGUID) !=
                mDeviceIsRunningSomewhere) {
                mDeviceIsRunningSomewhere = !mDeviceIsRunningSomewhere;
                Notify(selector);
            }
            return;
        case kCMIODevicePropertyExcludeNonDALAccess:
            if (DPA::Sample::GetExcludeNonDALAccess(mAssistantPort, mGUID) !=
                mExcludeNonDALAccess) {
                mExcludeNonDALAccess = !mExcludeNonDALAccess;
                Notify(selector);
            }
            return;
        case kCMIODevicePropertyHogMode:
            // Null checks cover changes that arrive after ReleaseProperties.
            if (mHogMode) mHogMode->SetOwner(DPA::Sample::GetHogMode(mAssistantPort, mGUID), true);
            return;
        case kCMIODevicePropertyClientSyncDiscontinuity:
            if (mClientSyncDiscontinuity)
                mClientSyncDiscontinuity->SetValue(
                    DPA::Sample::GetClientSyncDiscontinuity(mAssistantPort, mGUID), true);
            return;
        case kCMIODevicePropertyDeviceMaster:
            GetDeviceMasterProperty().SetMaster(DPA::Sample::GetDeviceMaster(mAssistantPort, mGUID),
                                                true);
            return;
        default:
            return;
    }
}

// The answer is discarded. The call still renews the event port's registration for control
// changes.
void Device::UpdateControlStates(bool) {
    Mutex::Locker locker(GetStateMutex());
    const uint64_t now = mach_absolute_time();
    // No controls are published: only the time advances and the registration is renewed.
    DPA::Sample::GetControls(mAssistantPort, mGUID, mEventPort->GetPort(), mLastControlUpdate);
    mLastControlUpdate = now;
}

void Device::Notify(CMIOObjectPropertySelector selector) {
    const CMIOObjectPropertyAddress address = GlobalAddress(selector);
    PropertiesChanged(1, &address);
}

CFStringRef Device::CopyDeviceName() const {
    return MakeString("Tovra Webcam");
}

CFStringRef Device::CopyDeviceManufacturerName() const {
    return MakeString("Tovra");
}

CFStringRef Device::CopyDeviceUID() const {
    char uid[64];
    // The GUID in hex plus a fixed suffix, so distinct GUIDs give distinct UIDs. 16 hex digits and
    // the suffix fit in 64 bytes.
    std::snprintf(uid, sizeof(uid), "%llx-TovraCamera", static_cast<unsigned long long>(mGUID));
    return MakeString(uid);
}

CFStringRef Device::CopyModelUID() const {
    return MakeString("TovraCamera:0:0");
}

UInt32 Device::GetTransportType() const {
    return kIOAudioDeviceTransportTypeBuiltIn;
}

bool Device::HogModeIsOwnedBySelfOrIsFree() const {
    return GetHogModeOwner() == -1;
}

pid_t Device::GetHogModeOwner() const {
    // -1 when the hog-mode property does not exist.
    return mHogMode ? mHogMode->GetOwner() : -1;
}

void Device::SetDeviceMaster(pid_t pid) {
    DPA::Sample::SetDeviceMaster(mAssistantPort, mGUID, pid);
}

void Device::SetExcludeNonDALAccess(bool exclude) {
    // Sends only when the value differs from the cache. The cache itself changes later, when the
    // assistant reports the change.
    if (exclude != mExcludeNonDALAccess)
        DPA::Sample::SetExcludeNonDALAccess(mAssistantPort, mGUID, exclude);
}

void Device::SetForceDiscontinuity(bool force) {
    DPA::Sample::SetClientSyncDiscontinuity(mAssistantPort, mGUID, force);
}

void Device::ProcessRS422Command(CMIODeviceRS422Command& command) {
    Print("CMIO::DP::Sample::Device::ProcessRS422Command");
    // A null command buffer is accepted only when its length is 0.
    if (command.mCommandLength > 0 && !command.mCommand)
        ThrowStatus(kCMIOHardwareIllegalOperationError);
    std::vector<uint8_t> response = DPA::Sample::ProcessRS422Command(
        mAssistantPort, mGUID, std::span<const uint8_t>(command.mCommand, command.mCommandLength),
        command.mResponseLength);
    // The copy is bounded by the caller's buffer. For example, with mResponseLength 8 and a 3-byte
    // answer, 3 bytes are copied and mResponseUsed is 3.
    const size_t n = std::min<size_t>(response.size(), command.mResponseLength);
    if (n > 0 && command.mResponse) std::memcpy(command.mResponse, response.data(), n);
    // Without a response buffer the used count is 0, whatever the assistant sent.
    command.mResponseUsed = command.mResponse ? UInt32(n) : 0;
}

bool Device::HasProperty(const CMIOObjectPropertyAddress& address) const {
    switch (address.mSelector) {
        // These two selectors are always present. Other selectors are present when IsAbsent does
        // not exclude them and the base class reports them.
        case kCMIODevicePropertySuspendedByUser:
        case kCMIODevicePropertyExcludeNonDALAccess:
            return true;
        default:
            return !IsAbsent(address.mSelector) && DP::Device::HasProperty(address);
    }
}

bool Device::IsPropertySettable(const CMIOObjectPropertyAddress& address) const {
    switch (address.mSelector) {
        case kCMIODevicePropertySuspendedByUser:
        case kLinkedAndSyncedUID:
        case kLinkedUID:
            return false;
        case kCMIODevicePropertyExcludeNonDALAccess:
            return true;
        default:
            return DP::Device::IsPropertySettable(address);
    }
}

UInt32 Device::GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                                   const void* qualifier) const {
    switch (address.mSelector) {
        case kCMIODevicePropertySuspendedByUser:
        case kCMIODevicePropertyExcludeNonDALAccess:
            return sizeof(UInt32);
        case kLinkedAndSyncedUID:
        case kLinkedUID:
            return sizeof(CFStringRef);
        default:
            return DP::Device::GetPropertyDataSize(address, qualifierSize, qualifier);
    }
}

void Device::GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 dataSize, UInt32& dataUsed,
                             void* data) const {
    switch (address.mSelector) {
        case kCMIODevicePropertySuspendedByUser:
            // Always reads as 0.
            return Put<UInt32>(0, dataSize, dataUsed, data);
        case kCMIODevicePropertyExcludeNonDALAccess:
            // Reading is refused even though HasProperty reports the property. Only
            // SetPropertyData handles it.
            ThrowStatus(kCMIOHardwareIllegalOperationError);
        case kLinkedAndSyncedUID:
        case kLinkedUID:
            // Outside the input scope the answer is empty rather than an error.
            if (address.mScope != kCMIODevicePropertyScopeInput) {
                dataUsed = 0;
                return;
            }
            if (dataSize < sizeof(CFStringRef)) ThrowStatus(kCMIOHardwareBadPropertySizeError);
            *static_cast<CFStringRef*>(data) = MakeString("Audio_BipBop_1");
            dataUsed = sizeof(CFStringRef);
            return;
        default:
            return DP::Device::GetPropertyData(address, qualifierSize, qualifier, dataSize,
                                               dataUsed, data);
    }
}

void Device::SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 dataSize, const void* data) {
    if (address.mSelector != kCMIODevicePropertyExcludeNonDALAccess)
        return DP::Device::SetPropertyData(address, qualifierSize, qualifier, dataSize, data);
    // Exactly 4 bytes are required. Any nonzero value means exclude.
    if (dataSize != sizeof(UInt32)) ThrowStatus(kCMIOHardwareBadPropertySizeError);
    UInt32 value = 0;
    std::memcpy(&value, data, sizeof(value));
    SetExcludeNonDALAccess(value != 0);
}

}  // namespace CMIO::DP::Sample
