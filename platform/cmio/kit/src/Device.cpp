/*
 * Device keeps its streams in two lists, input and output, answers the device-level selectors
 * itself and hands every other selector to Object. Its running state follows the streams: starting
 * a stream marks the device running, and stopping the last streaming one marks it not running,
 * each change announced through PropertiesChanged. Unplug suspends the streams, marks the device
 * not alive and announces that before stopping everything. The device master property is
 * registered at construction and unregistered at destruction, so Object's property lookup can find
 * it in between.
 */
#include <CMIO_DP_Device.h>
#include <CMIO_DP_PlugIn.h>
#include <CMIO_DP_Stream.h>

#include <algorithm>

namespace CMIO::DP {
namespace {

// These selectors always exist, are never settable and are reported as one UInt32 each.
bool IsStandardSelector(CMIOObjectPropertySelector selector) {
    switch (selector) {
        case kCMIODevicePropertyPlugIn:
        case kCMIODevicePropertyTransportType:
        case kCMIODevicePropertyDeviceIsAlive:
        case kCMIODevicePropertyDeviceIsRunning:
        case kCMIODevicePropertyDeviceIsRunningSomewhere:
        case kCMIODevicePropertyDeviceCanBeDefaultDevice:
        case kCMIODevicePropertyLatency:
        case kCMIODevicePropertyStreams:
            return true;
        default:
            return false;
    }
}

// These selectors exist only while the matching Copy method returns a non-null string.
bool IsStringSelector(CMIOObjectPropertySelector selector) {
    return selector == kCMIODevicePropertyDeviceUID || selector == kCMIODevicePropertyModelUID;
}

// Any scope other than input, including global, selects the output list here, so callers must
// handle the global scope before using this.
bool IsInputScope(CMIOObjectPropertyScope scope) {
    return scope == kCMIODevicePropertyScopeInput;
}

}  // namespace

Device::Device(CMIODeviceID device_id, PlugIn& plug_in)
    : Object(device_id, kCMIODeviceClassID, plug_in), device_master_(*this) {
    AddProperty(&device_master_);
}

// Unregisters the member before it is destroyed, so the property list never holds a pointer to it
// afterwards.
Device::~Device() {
    RemoveProperty(&device_master_);
}

void Device::Initialize() {
    Object::Initialize();
}

void Device::Teardown() {
    Object::Teardown();
}

CMIOObjectID Device::GetOwnerObjectID() const {
    return GetPlugIn().GetObjectID();
}

// Input streams come first, then output streams, each in the order they were added.
std::vector<CMIOObjectID> Device::GetOwnedObjects() const {
    std::vector<CMIOObjectID> ids;
    for (auto* stream : inputs_)
        ids.push_back(stream->GetObjectID());
    for (auto* stream : outputs_)
        ids.push_back(stream->GetObjectID());
    return ids;
}

void Device::AddStream(Stream& stream) {
    auto& list = Streams(stream.IsInput());
    // Adding the same stream twice leaves a single entry.
    if (std::find(list.begin(), list.end(), &stream) == list.end()) list.push_back(&stream);
}

void Device::RemoveStream(Stream& stream) {
    auto& list = Streams(stream.IsInput());
    list.erase(std::remove(list.begin(), list.end(), &stream), list.end());
}

UInt32 Device::GetNumberStreams(bool is_input) const {
    return static_cast<UInt32>((is_input ? inputs_ : outputs_).size());
}

Stream& Device::GetStreamByIndex(bool is_input, UInt32 index) const {
    auto& list = is_input ? inputs_ : outputs_;
    // Valid indexes run from 0 to GetNumberStreams(is_input) - 1; any other index throws
    // kCMIOHardwareBadStreamError.
    ThrowIfNot(index < list.size(), kCMIOHardwareBadStreamError);
    return *list[index];
}

Stream* Device::GetStreamByID(CMIOStreamID stream_id) const {
    for (auto* list : {&inputs_, &outputs_})
        for (auto* stream : *list)
            if (stream->GetObjectID() == stream_id) return stream;
    return nullptr;
}

// Only input and output scopes can match. For example, input scope with element 2 returns the
// input stream whose starting channel is 2, or null if there is none.
Stream* Device::GetStreamByPropertyAddress(const CMIOObjectPropertyAddress& address) const {
    if (address.mScope != kCMIODevicePropertyScopeInput &&
        address.mScope != kCMIODevicePropertyScopeOutput)
        return nullptr;
    for (auto* stream : IsInputScope(address.mScope) ? inputs_ : outputs_)
        if (stream->GetStartingDeviceChannelNumber() == address.mElement) return stream;
    return nullptr;
}

void Device::NotifyIsRunning() {
    CMIOObjectPropertyAddress address{kCMIODevicePropertyDeviceIsRunning,
                                      kCMIOObjectPropertyScopeGlobal,
                                      kCMIOObjectPropertyElementMain};
    PropertiesChanged(1, &address);
}

// A stream that is already streaming returns without a notification; otherwise the running notice
// is sent on every start, even when the device was already running.
void Device::StartStream(CMIOStreamID stream_id) {
    Stream* stream = GetStreamByID(stream_id);
    ThrowIfNot(stream != nullptr, kCMIOHardwareBadStreamError);
    if (stream->Streaming()) return;
    stream->Start();
    SetDeviceIsRunning(true);
    NotifyIsRunning();
}

void Device::StopStream(CMIOStreamID stream_id) {
    Stream* stream = GetStreamByID(stream_id);
    ThrowIfNot(stream != nullptr, kCMIOHardwareBadStreamError);
    // Stopping a stream that is not streaming is a no-op.
    if (!stream->Streaming()) return;
    stream->Stop();
    // The device stays running while any other stream is streaming: with two streams running,
    // stopping one sends no notice.
    for (auto* list : {&inputs_, &outputs_})
        for (auto* other : *list)
            if (other->Streaming()) return;
    SetDeviceIsRunning(false);
    NotifyIsRunning();
}

// Sets the device not running and notifies even when no stream was streaming.
void Device::StopAllStreams() {
    for (auto* list : {&inputs_, &outputs_})
        for (auto* stream : *list)
            if (stream->Streaming()) stream->Stop();
    SetDeviceIsRunning(false);
    NotifyIsRunning();
}

void Device::SuspendAllStreams() {
    for (auto* list : {&inputs_, &outputs_})
        for (auto* stream : *list)
            stream->Unplug();
}

void Device::Unplug() {
    // Returns at once for a device already unplugged, so a second call sends no notices.
    if (!IsAlive()) return;
    SuspendAllStreams();
    SetIsAlive(false);
    CMIOObjectPropertyAddress address{kCMIODevicePropertyDeviceIsAlive,
                                      kCMIOObjectPropertyScopeGlobal,
                                      kCMIOObjectPropertyElementMain};
    PropertiesChanged(1, &address);
    // Runs after the alive notice, so listeners learn of the removal before the running state
    // drops.
    StopAllStreams();
}

// The copied UID is released at once; only whether it is null matters here.
bool Device::HasProperty(const CMIOObjectPropertyAddress& address) const {
    if (IsStandardSelector(address.mSelector)) return true;
    if (address.mSelector == kCMIODevicePropertyDeviceUID) {
        CFStringRef uid = CopyDeviceUID();
        if (uid != nullptr) CFRelease(uid);
        return uid != nullptr;
    }
    if (address.mSelector == kCMIODevicePropertyModelUID) {
        CFStringRef uid = CopyModelUID();
        if (uid != nullptr) CFRelease(uid);
        return uid != nullptr;
    }
    return Object::HasProperty(address);
}

bool Device::IsPropertySettable(const CMIOObjectPropertyAddress& address) const {
    if (IsStandardSelector(address.mSelector) || IsStringSelector(address.mSelector)) return false;
    return Object::IsPropertySettable(address);
}

UInt32 Device::GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                                   const void* qualifier) const {
    if (address.mSelector == kCMIODevicePropertyStreams) {
        // Global scope counts both lists. With two inputs and one output, global scope gives 3 *
        // sizeof(CMIOStreamID) and input scope gives 2 * sizeof(CMIOStreamID).
        UInt32 count = address.mScope == kCMIOObjectPropertyScopeGlobal
                           ? GetNumberStreams(true) + GetNumberStreams(false)
                           : GetNumberStreams(IsInputScope(address.mScope));
        return count * sizeof(CMIOStreamID);
    }
    if (IsStringSelector(address.mSelector)) {
        // Throws kCMIOHardwareUnknownPropertyError when the matching Copy method returns null.
        ThrowIfNot(HasProperty(address), kCMIOHardwareUnknownPropertyError);
        return sizeof(CFStringRef);
    }
    if (IsStandardSelector(address.mSelector)) return sizeof(UInt32);
    return Object::GetPropertyDataSize(address, qualifier_size, qualifier);
}

void Device::GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32 data_size, UInt32& data_used,
                             void* data) const {
    // Input scope steers CanBeDefaultDevice, GetLatency and the stream filter; any other scope
    // counts as output.
    bool input = IsInputScope(address.mScope);
    switch (address.mSelector) {
        case kCMIODevicePropertyPlugIn:
            return Put<UInt32>(GetPlugIn().GetObjectID(), data_size, data_used, data);
        case kCMIODevicePropertyTransportType:
            return Put<UInt32>(GetTransportType(), data_size, data_used, data);
        case kCMIODevicePropertyDeviceIsAlive:
            return Put<UInt32>(IsAlive() ? 1 : 0, data_size, data_used, data);
        case kCMIODevicePropertyDeviceIsRunning:
            return Put<UInt32>(IsDeviceRunning() ? 1 : 0, data_size, data_used, data);
        case kCMIODevicePropertyDeviceIsRunningSomewhere:
            return Put<UInt32>(IsDeviceRunningSomewhere() ? 1 : 0, data_size, data_used, data);
        case kCMIODevicePropertyDeviceCanBeDefaultDevice:
            return Put<UInt32>(CanBeDefaultDevice(input) ? 1 : 0, data_size, data_used, data);
        case kCMIODevicePropertyLatency:
            return Put<UInt32>(GetLatency(input), data_size, data_used, data);
        case kCMIODevicePropertyStreams: {
            // Same order as GetOwnedObjects; with global scope every stream is listed, otherwise
            // only streams whose direction matches the scope.
            std::vector<UInt32> ids;
            for (auto* list : {&inputs_, &outputs_})
                for (auto* stream : *list)
                    if (address.mScope == kCMIOObjectPropertyScopeGlobal ||
                        stream->IsInput() == input)
                        ids.push_back(stream->GetObjectID());
            return PutList(ids, data_size, data_used, data);
        }
        case kCMIODevicePropertyDeviceUID:
        case kCMIODevicePropertyModelUID: {
            CFStringRef uid = address.mSelector == kCMIODevicePropertyDeviceUID ? CopyDeviceUID()
                                                                                : CopyModelUID();
            ThrowIfNot(uid != nullptr, kCMIOHardwareUnknownPropertyError);
            // On success the copied string passes to the caller, who must release it; on a short
            // buffer it is released here before throwing.
            if (data_size < sizeof(CFStringRef)) {
                CFRelease(uid);
                throw Exception(kCMIOHardwareBadPropertySizeError);
            }
            *static_cast<CFStringRef*>(data) = uid;
            data_used = sizeof(CFStringRef);
            return;
        }
        default:
            return Object::GetPropertyData(address, qualifier_size, qualifier, data_size, data_used,
                                           data);
    }
}

}  // namespace CMIO::DP
