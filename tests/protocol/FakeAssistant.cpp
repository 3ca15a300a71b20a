/*
 * Implements the fake assistant: each operation except StatusOf first hands its arguments to
 * Record, which stores them as the last call, counts it, and answers or throws the configured
 * failure. A nonzero answer is returned at once, before any port is kept or any region filled. On
 * success, operations that receive a port pass it to Keep, and operations with outputs fill a
 * VMRegion with canned data through CopyToRegion. Connect makes a real receive right when a port
 * set was given, and the destructor drops those rights. Tests read state back through Last,
 * CallCount, ConnectedClient and TakeKeptPorts, all under the same mutex as Record.
 */
#include "FakeAssistant.h"

#include <cstring>

namespace tovra_test {

// The copy happens only when the allocation succeeded and there is something to copy, so a
// zero-size answer still yields the allocation result without touching the region's data; any
// allocation failure code is returned unchanged.
kern_return_t CopyToRegion(const void* bytes, size_t size, VMRegion& region) {
    kern_return_t kr = VMRegion::Allocate(size, region);
    if (kr == KERN_SUCCESS && size) std::memcpy(region.Data(), bytes, size);
    return kr;
}

// Drops the receive reference on each port Connect allocated; without a port set clients_ stays
// empty and nothing is released.
FakeAssistant::~FakeAssistant() {
    for (mach_port_t p : clients_)
        mach_port_mod_refs(mach_task_self(), p, MACH_PORT_RIGHT_RECEIVE, -1);
}

// A status of 0 turns failure off, because Record fails only while failure_ is nonzero; `throwIt`
// with a zero status has no effect.
void FakeAssistant::FailWith(int32_t status, bool throwIt) {
    std::lock_guard lock(mutex_);
    failure_ = status;
    throw_ = throwIt;
}

// Returns a copy taken under the lock, so a test thread can read while the server thread records.
RecordedCall FakeAssistant::Last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

size_t FakeAssistant::CallCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// Answers MACH_PORT_NULL before the first real Connect and always when there is no port set, since
// clients_ is then empty.
mach_port_t FakeAssistant::ConnectedClient() const {
    std::lock_guard lock(mutex_);
    return clients_.empty() ? MACH_PORT_NULL : clients_.back();
}

// Ownership passes to the caller: each right is released from its PortRight and kept_ is cleared,
// so a second call with no Keep in between returns an empty vector.
std::vector<mach_port_t> FakeAssistant::TakeKeptPorts() {
    std::lock_guard lock(mutex_);
    std::vector<mach_port_t> out;
    for (PortRight& p : kept_)
        out.push_back(p.Release());
    kept_.clear();
    return out;
}

// The call is stored and counted before the failure check, so failed and thrown calls still show
// in Last and CallCount; the lock_guard unlocks as the exception leaves.
int32_t FakeAssistant::Record(RecordedCall call) {
    std::lock_guard lock(mutex_);
    last_ = std::move(call);
    ++count_;
    if (failure_ && throw_) throw StatusException{failure_};
    return failure_;
}

// Only a right that holds a port is moved in, in call order, which gives TakeKeptPorts its
// oldest-first order.
void FakeAssistant::Keep(PortRight& right) {
    std::lock_guard lock(mutex_);
    if (right) kept_.push_back(std::move(right));
}

// Rethrows to sort the exception: a StatusException answers its own status, anything else kFailed;
// the catch-all keeps the function within its noexcept promise.
int32_t FakeAssistant::StatusOf(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const StatusException& s) {
        return s.status;
    } catch (...) {
        return Status::kFailed;
    }
}

// The service port is ignored. Record has already released the mutex when it returns, so taking it
// again here does not deadlock the non-recursive std::mutex; it guards only the push onto
// clients_. An allocation failure answers kFailed.
int32_t FakeAssistant::Connect(mach_port_t, int32_t pid, mach_port_t& clientPort) {
    if (int32_t s = Record({.id = kConnect, .pid = pid})) return s;
    if (!portSet_) {
        clientPort = kFakeConnectedPort;
        return KERN_SUCCESS;
    }
    mach_port_t port = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port))
        return Status::kFailed;
    mach_port_move_member(mach_task_self(), port, portSet_);
    std::lock_guard lock(mutex_);
    clients_.push_back(port);
    clientPort = port;
    return KERN_SUCCESS;
}

int32_t FakeAssistant::Disconnect(mach_port_t client) {
    return Record({.id = kDisconnect, .client = client});
}

// hadPort is recorded before Keep moves the right away. The state is zero-initialised and strncpy
// copies at most one byte less than the field, so the registry path always ends in a zero byte.
int32_t FakeAssistant::GetDeviceStates(mach_port_t client, PortRight& notificationPort,
                                       VMRegion& deviceStates) {
    if (int32_t s =
            Record({.id = kGetDeviceStates, .client = client, .hadPort = bool(notificationPort)}))
        return s;
    Keep(notificationPort);
    DeviceState state{};
    state.guid = kGuid;
    std::strncpy(state.registryPath, kRegistryPath, sizeof(state.registryPath) - 1);
    return CopyToRegion(&state, sizeof(state), deviceStates);
}

// The same two changed addresses are answered whatever address was asked for.
int32_t FakeAssistant::GetProperties(mach_port_t client, PortRight& notificationPort, uint64_t guid,
                                     uint64_t time, const PropertyAddress& address,
                                     VMRegion& addresses) {
    if (int32_t s = Record({.id = kGetProperties,
                            .client = client,
                            .guid = guid,
                            .time = time,
                            .address = address,
                            .hadPort = bool(notificationPort)}))
        return s;
    Keep(notificationPort);
    const PropertyAddress changed[2] = {{Selector::kDeviceMaster, kScopeGlobal, 0},
                                        {Selector::kFormatDescription, kScopeInput, 1}};
    return CopyToRegion(changed, sizeof(changed), addresses);
}

// Qualifier and data are copied into vectors so the record outlives the request's buffers;
// sendChangedNotifications goes into flag.
int32_t FakeAssistant::SetPropertyState(mach_port_t client, uint64_t guid,
                                        uint32_t sendChangedNotifications,
                                        const PropertyAddress& address, Bytes qualifier,
                                        Bytes data) {
    return Record({.id = kSetPropertyState,
                   .client = client,
                   .guid = guid,
                   .address = address,
                   .flag = sendChangedNotifications,
                   .qualifier = {qualifier.begin(), qualifier.end()},
                   .data = {data.begin(), data.end()}});
}

// The answer is chosen by selector: frame rates give one double (30.0), format descriptions give
// two FrameFormat records, and any other selector gives the words {1, 1}, a count of one followed
// by one channel.
int32_t FakeAssistant::GetPropertyState(mach_port_t client, uint64_t guid,
                                        const PropertyAddress& address, Bytes qualifier,
                                        VMRegion& data) {
    if (int32_t s = Record({.id = kGetPropertyState,
                            .client = client,
                            .guid = guid,
                            .address = address,
                            .qualifier = {qualifier.begin(), qualifier.end()}}))
        return s;
    if (address.selector == Selector::kFrameRates) {
        const double rates[1] = {30.0};
        return CopyToRegion(rates, sizeof(rates), data);
    }
    if (address.selector == Selector::kFormatDescriptions) {
        const FrameFormat formats[2] = {{4, kCodecYUVS, 1280, 720}, {5, kCodecYUVS, 1920, 1080}};
        return CopyToRegion(formats, sizeof(formats), data);
    }
    const uint32_t configuration[2] = {1, 1};
    return CopyToRegion(configuration, sizeof(configuration), data);
}

int32_t FakeAssistant::GetControls(mach_port_t client, PortRight& notificationPort, uint64_t guid,
                                   uint64_t time, VMRegion& controlChanges) {
    if (int32_t s = Record({.id = kGetControls,
                            .client = client,
                            .guid = guid,
                            .time = time,
                            .hadPort = bool(notificationPort)}))
        return s;
    Keep(notificationPort);
    const ControlChanges changes[2] = {{2, 1, 1}, {3, 1, 0}};
    return CopyToRegion(changes, sizeof(changes), controlChanges);
}

// The value goes into flag and the answer is one more, so 7 answers 8 and a test can tell the
// reply from the request; 0xFFFFFFFF wraps to 0.
int32_t FakeAssistant::SetControl(mach_port_t client, uint64_t guid, uint32_t controlID,
                                  uint32_t value, uint32_t& newValue) {
    if (int32_t s = Record({.id = kSetControl,
                            .client = client,
                            .guid = guid,
                            .flag = value,
                            .controlID = controlID}))
        return s;
    newValue = value + 1;
    return KERN_SUCCESS;
}

// A requested length over 4096 is refused after recording. Otherwise the region has the requested
// size and min(4, requested) bytes of the answer are copied: asking for 2 gives {1, 2} with length
// 2, asking for 100 gives a 100-byte region with length 4, and asking for 0 copies nothing.
int32_t FakeAssistant::ProcessRS422Command(mach_port_t client, uint64_t guid, Bytes command,
                                           uint32_t requestedResponseLength, VMRegion& response,
                                           uint32_t& actualResponseLength) {
    if (int32_t s = Record({.id = kProcessRS422Command,
                            .client = client,
                            .guid = guid,
                            .requestedLength = requestedResponseLength,
                            .command = {command.begin(), command.end()}}))
        return s;
    if (requestedResponseLength > 4096) return Status::kFailed;
    if (kern_return_t kr = VMRegion::Allocate(requestedResponseLength, response)) return kr;
    const uint8_t answer[4] = {1, 2, 3, 4};
    actualResponseLength = std::min<uint32_t>(4, requestedResponseLength);
    if (actualResponseLength) std::memcpy(response.Data(), answer, actualResponseLength);
    return KERN_SUCCESS;
}

int32_t FakeAssistant::StartStream(mach_port_t client, uint64_t guid, PortRight& framePort,
                                   uint32_t scope, uint32_t element) {
    if (int32_t s = Record({.id = kStartStream,
                            .client = client,
                            .guid = guid,
                            .scope = scope,
                            .element = element,
                            .hadPort = bool(framePort)}))
        return s;
    Keep(framePort);
    return KERN_SUCCESS;
}

// Shared by the operations that carry only client, guid, scope and element; the message id alone
// tells them apart in the record.
int32_t FakeAssistant::Stream(mach_msg_id_t id, mach_port_t client, uint64_t guid, uint32_t scope,
                              uint32_t element) {
    return Record({.id = id, .client = client, .guid = guid, .scope = scope, .element = element});
}

int32_t FakeAssistant::StopStream(mach_port_t c, uint64_t g, uint32_t s, uint32_t e) {
    return Stream(kStopStream, c, g, s, e);
}

// strlen leaves out the terminating zero byte, so the region holds exactly the XML text.
int32_t FakeAssistant::GetControlList(mach_port_t client, uint64_t guid, VMRegion& xmlData) {
    if (int32_t s = Record({.id = kGetControlList, .client = client, .guid = guid})) return s;
    return CopyToRegion(kControlListXml, std::strlen(kControlListXml), xmlData);
}

int32_t FakeAssistant::StartDeckThreads(mach_port_t c, uint64_t g, uint32_t s, uint32_t e) {
    return Stream(kStartDeckThreads, c, g, s, e);
}

int32_t FakeAssistant::StopDeckThreads(mach_port_t c, uint64_t g, uint32_t s, uint32_t e) {
    return Stream(kStopDeckThreads, c, g, s, e);
}

int32_t FakeAssistant::DeckPlay(mach_port_t c, uint64_t g, uint32_t s, uint32_t e) {
    return Stream(kDeckPlay, c, g, s, e);
}

int32_t FakeAssistant::DeckStop(mach_port_t c, uint64_t g, uint32_t s, uint32_t e) {
    return Stream(kDeckStop, c, g, s, e);
}

// Only the signed speed is added to the record; no data is answered.
int32_t FakeAssistant::DeckJog(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element,
                               int32_t speed) {
    return Record({.id = kDeckJog,
                   .client = client,
                   .guid = guid,
                   .scope = scope,
                   .element = element,
                   .speed = speed});
}

// playOnCue is stored in flag and the timecode as given.
int32_t FakeAssistant::DeckCueTo(mach_port_t client, uint64_t guid, uint32_t scope,
                                 uint32_t element, double requestedTimecode, uint32_t playOnCue) {
    return Record({.id = kDeckCueTo,
                   .client = client,
                   .guid = guid,
                   .scope = scope,
                   .element = element,
                   .flag = playOnCue,
                   .timecode = requestedTimecode});
}

}  // namespace tovra_test
