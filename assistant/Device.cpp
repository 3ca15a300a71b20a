/*
 * Implements the device's request handlers under one state mutex. Property and control queries
 * first register the caller's notification port, then gather the addresses whose change time is
 * newer than the caller's time, from the device shadows and each stream. Property reads and writes
 * are routed by the layout table's owner either to the addressed stream or to the device-level
 * switch. Writes and stream start/stop update change times and may broadcast a
 * property-states-changed message. The device-master setting limits writes, control sets and deck
 * commands to one client, and a dying client's master or exclusive-access claim is released.
 */
#include "Device.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <mach/mach_time.h>

#include "CAException.h"
#include "ControlList.h"
#include "Diagnostics.h"
#include "protocol/dpa/PropertyData.h"

namespace CMIO::DPA::Sample::Server {

namespace {

// Shared by all devices in the process: each Device takes the next GUID, starting at 5120.
std::atomic<uint64_t> gNextGUID{Device::kFirstGUID};

// The only control IDs the device knows; SetControl rejects any other.
constexpr uint32_t kControlIDs[] = {2, 3};

// Throws the Mach code from the allocation itself, whereas AnswerValue throws kFailed.
template <typename T>
void Answer(std::span<const T> values, VMRegion& out, const char* logText) {
    const kern_return_t kr = MakeArrayAnswer(values, out);
    if (kr == KERN_SUCCESS) return;
    Log(kLogEvent, "%s, Error: 0x%X (%s)", logText, unsigned(kr), ErrorText(kr));
    throw CAException(kr);
}

template <typename T>
void AnswerValue(const T& value, VMRegion& out, const char* name) {
    const kern_return_t kr = MakeValueAnswer(value, out);
    if (kr == KERN_SUCCESS) return;
    Log(kLogEvent, "Device::GetPropertyState: allocation failed for %s, Error: 0x%X (%s)", name,
        unsigned(kr), ErrorText(kr));
    throw CAException(Status::kFailed);
}

// Logs the selector and scope as four-character text before throwing kUnknownProperty.
[[noreturn]] void UnknownAddress(const char* operation, const PropertyAddress& a) {
    Log(kLogEvent, "Device::%s: unknown property address - %s - %s - %d", operation,
        FourCCString(a.selector).text, FourCCString(a.scope).text, int(a.element));
    throw CAException(Status::kUnknownProperty);
}

// Device-level properties live only at the global scope, element 0.
bool IsDeviceAddress(const PropertyAddress& a) {
    return a.scope == kScopeGlobal && a.element == 0;
}

}  // namespace

// The two notifier sets differ only in the message they send and the log text used when a send
// fails.
Device::Device()
    : mGUID(gNextGUID++),
      mPropertyNotifiers(
          kPropertyStatesChanged,
          "Device::SendPropertyStatesChangedMessage() - Error sending notification to port %d "
          "- 0x%08X"),
      mControlNotifiers(
          kControlStatesChanged,
          "Device::SendControlStatesChangedMessage() - Error sending notification to port %d - "
          "0x%08X") {
    std::lock_guard lock(mStateMutex);
    mRegistryPath = kRegistryPath;
    // One stream per direction, keyed by Stream::kElement, which FindStream also uses for element
    // 0.
    mInputStreams.emplace(Stream::kElement, std::make_unique<Stream>(kScopeInput));
    mOutputStreams.emplace(Stream::kElement, std::make_unique<Stream>(kScopeOutput));
    Changed(Selector::kStreamConfiguration, kScopeInput);
    Changed(Selector::kStreamConfiguration, kScopeOutput);
    for (uint32_t selector : {Selector::kHogMode, Selector::kDeviceMaster,
                              Selector::kExcludeNonDALAccess, Selector::kDeviceIsRunningSomewhere})
        Changed(selector);
    // Both controls start with the same value and range change time, so a GetControls call with an
    // earlier time reports both.
    const uint64_t now = mach_absolute_time();
    for (uint32_t id : kControlIDs)
        mControlShadows[id] = {now, now};
}

Device::~Device() {
    std::lock_guard lock(mStateMutex);
    // Streams are destroyed under the state mutex, so no request handler can reach a
    // half-destroyed stream.
    mInputStreams.clear();
    mOutputStreams.clear();
}

void Device::Changed(uint32_t selector, uint32_t scope) {
    mShadows.Changed({selector, scope, 0}, mach_absolute_time());
}

Stream& Device::FindStream(uint32_t scope, uint32_t element) {
    // A scope other than input or output throws kBadStream from inside the conditional expression.
    auto& streams = scope == kScopeInput    ? mInputStreams
                    : scope == kScopeOutput ? mOutputStreams
                                            : throw CAException(Status::kBadStream);
    auto it = streams.find(element == 0 ? Stream::kElement : element);
    if (it == streams.end()) throw CAException(Status::kBadStream);
    return *it->second;
}

bool Device::AnyStreamRunning() const {
    auto running = [](const auto& entry) { return entry.second->IsRunning(); };
    return std::any_of(mInputStreams.begin(), mInputStreams.end(), running) ||
           std::any_of(mOutputStreams.begin(), mOutputStreams.end(), running);
}

void Device::CheckMaster(mach_port_t client) const {
    // A device master of -1 means none is set, and anyone passes; otherwise only the client that
    // set it passes.
    if (mDeviceMaster != -1 && client != mMasterClient) throw CAException(Status::kPermissions);
}

void Device::SendPropertyStatesChangedMessage() {
    mPropertyNotifiers.SendAll();
}

// ---- Properties --------------------------------------------------------------------------

void Device::GetProperties(mach_port_t client, PortRight notificationPort, uint64_t time,
                           const PropertyAddress& address, VMRegion& out) {
    std::lock_guard lock(mStateMutex);
    // A non-zero register result is thrown as the Mach code, before any changes are gathered.
    if (const kern_return_t kr = mPropertyNotifiers.Register(client, std::move(notificationPort)))
        throw CAException(kr);
    std::vector<PropertyAddress> changed;
    mShadows.Collect(address, time, changed);
    // Stream changes are appended after the device's own, in element order, inputs first.
    for (auto* streams : {&mInputStreams, &mOutputStreams})
        for (auto& [id, stream] : *streams)
            stream->CollectChanges(address, time, changed);
    Answer(std::span<const PropertyAddress>(changed), out,
           "Device::GetProperties couldn't allocate storage for PropertyAddress[]");
}

void Device::GetPropertyState(const PropertyAddress& address, Bytes qualifier, VMRegion& out) {
    std::lock_guard lock(mStateMutex);
    const PropertyLayout* layout = FindPropertyLayout(address.selector);
    if (!layout) UnknownAddress("GetPropertyState", address);
    // Stream-owned selectors go to the addressed stream; an unknown scope or element throws
    // kBadStream.
    if (layout->owner == PropertyOwner::Stream)
        return FindStream(address.scope, address.element).GetPropertyState(address, qualifier, out);
    GetDevicePropertyState(address, out);
}

void Device::GetDevicePropertyState(const PropertyAddress& address, VMRegion& out) {
    // Stream configuration is the one device property read at input or output scope. Its answer is
    // the current stream count, which is 1 here.
    if (address.selector == Selector::kStreamConfiguration && address.element == 0 &&
        (address.scope == kScopeInput || address.scope == kScopeOutput)) {
        const bool input = address.scope == kScopeInput;
        const uint32_t n = uint32_t(input ? mInputStreams.size() : mOutputStreams.size());
        if (MakeStreamConfigurationAnswer(n, out) == KERN_SUCCESS) return;
        Log(kLogEvent, "Device::GetPropertyState: allocation failed for %s",
            input ? "kInputStreamConfigurationAddress" : "kOutputStreamConfigurationAddress");
        throw CAException(Status::kFailed);
    }
    // Every other device property must be addressed at the global scope, element 0.
    if (!IsDeviceAddress(address)) UnknownAddress("GetPropertyState", address);
    switch (address.selector) {
        case Selector::kDeviceIsRunningSomewhere:
            return AnswerValue(uint8_t(AnyStreamRunning()), out,
                               "kDeviceIsRunningSomewhereAddress");
        case Selector::kHogMode:
            return AnswerValue(mHogMode, out, "kHogModeAddress");
        case Selector::kDeviceMaster:
            return AnswerValue(mDeviceMaster, out, "kDeviceMasterAddress");
        case Selector::kExcludeNonDALAccess:
            return AnswerValue(uint8_t(mExcludeNonDALAccess), out, "kExcludeNonDALAccessAddress");
        case Selector::kClientSyncDiscontinuity:
            return AnswerValue(uint8_t(mClientSyncDiscontinuity), out,
                               "kClientSyncDiscontinuityAddress");
        default:
            UnknownAddress("GetPropertyState", address);
    }
}

void Device::SetPropertyState(mach_port_t client, bool sendChangedNotifications,
                              const PropertyAddress& address, Bytes, Bytes data) {
    // Only the master client, if one is set, may write any property, stream properties included.
    CheckMaster(client);
    std::lock_guard lock(mStateMutex);
    const PropertyLayout* layout = FindPropertyLayout(address.selector);
    // A selector whose layout has a set size of 0 cannot be written and is treated as unknown.
    if (!layout || layout->setSize == 0) UnknownAddress("SetPropertyState", address);
    // The size is checked against the layout before any handler reads data, so data[0] below is in
    // range.
    ThrowIfError(CheckSetSize(address.selector, data.size()));
    // Stream writes always notify; device writes notify only when SetDevicePropertyState reports a
    // change.
    bool notify = true;
    if (layout->owner == PropertyOwner::Stream)
        FindStream(address.scope, address.element).SetPropertyState(address, data);
    else
        notify = SetDevicePropertyState(client, address, data);
    if (sendChangedNotifications && notify) SendPropertyStatesChangedMessage();
}

bool Device::SetDevicePropertyState(mach_port_t client, const PropertyAddress& address,
                                    Bytes data) {
    if (!IsDeviceAddress(address)) UnknownAddress("SetPropertyState", address);
    switch (address.selector) {
        case Selector::kExcludeNonDALAccess: {
            const bool value = data[0] != 0;
            // Writing the current value records no change time and sends no notification.
            if (value == mExcludeNonDALAccess) return false;
            // The client that turned exclusive access on is remembered, so ClientDied can turn it
            // off again.
            mExcludeNonDALAccessClient = value ? client : 0;
            mExcludeNonDALAccess = value;
            Changed(Selector::kExcludeNonDALAccess);
            return true;
        }
        case Selector::kClientSyncDiscontinuity: {
            const bool value = data[0] != 0;
            if (value == mClientSyncDiscontinuity) return false;
            mClientSyncDiscontinuity = value;
            Changed(Selector::kClientSyncDiscontinuity);
            return true;
        }
        case Selector::kDeviceMaster: {
            CheckMaster(client);
            int32_t value = -1;
            // ReadExact fills value from the data bytes; value stays -1 only if the bytes say so.
            ReadExact(data, value);
            // The change time is recorded and true returned even when the value is unchanged, so
            // the device-master write always notifies.
            Changed(Selector::kDeviceMaster);
            // Writing -1 gives up mastership: no client is recorded and CheckMaster lets everyone
            // through.
            mMasterClient = value == -1 ? 0 : client;
            mDeviceMaster = value;
            return true;
        }
        default:
            UnknownAddress("SetPropertyState", address);
    }
}

// ---- Controls ----------------------------------------------------------------------------

void Device::GetControlList(VMRegion& out) {
    // An empty vector from ControlListXml still answers as a zero-length array.
    const std::vector<uint8_t> xml = ControlListXml();
    const kern_return_t kr = MakeArrayAnswer(std::span<const uint8_t>(xml), out);
    if (kr == KERN_SUCCESS) return;
    Log(kLogEvent,
        "Device::GetControlList: allocation failed for returning xmlData, Error: 0x%X (%s)",
        unsigned(kr), ErrorText(kr));
    throw CAException(Status::kFailed);
}

void Device::GetControls(mach_port_t client, PortRight notificationPort, uint64_t time,
                         VMRegion& out) {
    std::lock_guard lock(mStateMutex);
    if (const kern_return_t kr = mControlNotifiers.Register(client, std::move(notificationPort)))
        throw CAException(kr);
    std::vector<ControlChanges> changes;
    // A control is reported when its value or its range changed after the caller's time; each flag
    // is 0 or 1.
    for (const auto& [id, shadow] : mControlShadows) {
        const bool value = shadow.valueTime > time, range = shadow.rangeTime > time;
        if (value || range) changes.push_back({id, uint32_t(value), uint32_t(range)});
    }
    Answer(std::span<const ControlChanges>(changes), out,
           "Device::GetControls couldn't allocate storage for ControlChanges[]");
}

uint32_t Device::SetControl(mach_port_t client, uint32_t controlID, uint32_t value) {
    std::lock_guard lock(mStateMutex);
    // An unknown control is rejected before the master check.
    if (!mControlShadows.count(controlID)) throw CAException(Status::kUnsupportedOperation);
    CheckMaster(client);
    // The value is echoed back as applied; nothing is stored and no change time is recorded.
    return value;
}

// ---- Streams -----------------------------------------------------------------------------

void Device::StartStream(mach_port_t client, PortRight framePort, uint32_t scope,
                         uint32_t element) {
    std::lock_guard lock(mStateMutex);
    // Sampled before starting, so the notification is sent only on the move from nothing running
    // to something running.
    const bool anyRan = AnyStreamRunning();
    FindStream(scope, element).Start(client, std::move(framePort), 0);
    if (anyRan) return;
    Changed(Selector::kDeviceIsRunningSomewhere);
    SendPropertyStatesChangedMessage();
}

void Device::StopStream(mach_port_t client, uint32_t scope, uint32_t element) {
    std::lock_guard lock(mStateMutex);
    FindStream(scope, element).Stop(client);
    // Notifies only when this stop leaves no stream running anywhere on the device.
    if (AnyStreamRunning()) return;
    Changed(Selector::kDeviceIsRunningSomewhere);
    SendPropertyStatesChangedMessage();
}

void Device::ClientDied(mach_port_t client) {
    std::lock_guard lock(mStateMutex);
    // Dropping the dead client's ports first keeps the notification below from going to them.
    mPropertyNotifiers.DropClient(client);
    mControlNotifiers.DropClient(client);
    bool notify = false;
    // The non-zero test keeps client 0 from matching when no master is set.
    if (mMasterClient && client == mMasterClient) {
        Changed(Selector::kDeviceMaster);
        mDeviceMaster = -1;
        mMasterClient = 0;
        notify = true;
    }
    if (mExcludeNonDALAccessClient && client == mExcludeNonDALAccessClient) {
        Changed(Selector::kExcludeNonDALAccess);
        mExcludeNonDALAccess = false;
        mExcludeNonDALAccessClient = 0;
        notify = true;
    }
    if (notify) SendPropertyStatesChangedMessage();
}

// Logs up to four leading command bytes, with missing ones shown as 0. The answer is a fixed
// four-byte reply cut to the response size, so a 2-byte buffer receives the first two bytes and
// the call returns 2.
uint32_t Device::RS422Command(Bytes command, std::span<uint8_t> response) {
    uint8_t first[4] = {};
    if (!command.empty()) std::memcpy(first, command.data(), std::min<size_t>(4, command.size()));
    Log(kLogEvent, "Device::RS422Command: command Length = %d cmd %x %x %x %x", int(command.size()),
        first[0], first[1], first[2], first[3]);
    static constexpr uint8_t kAnswer[4] = {1, 2, 3, 4};
    const size_t n = std::min(sizeof(kAnswer), response.size());
    if (n) std::memcpy(response.data(), kAnswer, n);
    return uint32_t(n);
}

// ---- Deck --------------------------------------------------------------------------------

void Device::StartDeckThreads(mach_port_t client, uint32_t scope, uint32_t element) {
    std::lock_guard lock(mStateMutex);
    // Not gated by the master check, unlike the deck commands below.
    FindStream(scope, element).GetDeck().StartThreads(client);
}

void Device::StopDeckThreads(mach_port_t client, uint32_t scope, uint32_t element) {
    std::lock_guard lock(mStateMutex);
    FindStream(scope, element).GetDeck().StopThreads(client);
}

// The caller must already hold mStateMutex; every deck command takes it before calling this.
Deck& Device::MasteredDeck(mach_port_t client, uint32_t scope, uint32_t element) {
    CheckMaster(client);
    return FindStream(scope, element).GetDeck();
}

void Device::DeckPlay(mach_port_t client, uint32_t scope, uint32_t element) {
    std::lock_guard lock(mStateMutex);
    MasteredDeck(client, scope, element).Play();
}

void Device::DeckStop(mach_port_t client, uint32_t scope, uint32_t element) {
    std::lock_guard lock(mStateMutex);
    MasteredDeck(client, scope, element).Stop();
}

void Device::DeckJog(mach_port_t client, uint32_t scope, uint32_t element, int32_t speed) {
    std::lock_guard lock(mStateMutex);
    MasteredDeck(client, scope, element).Jog(speed);
}

void Device::DeckCueTo(mach_port_t client, uint32_t scope, uint32_t element, double timecode,
                       bool playOnCue) {
    std::lock_guard lock(mStateMutex);
    MasteredDeck(client, scope, element).CueTo(timecode, playOnCue);
}

}  // namespace CMIO::DPA::Sample::Server
