/*
 * Wraps each assistant request this plug-in makes in one call that either returns checked data or
 * throws. The anonymous helpers form the common path: GetState fetches a property's bytes into a
 * VMRegion, then GetScalar, GetFlag, GetArray or the exact-size read check its size and content
 * before anything is returned, and SetState sends a value's raw bytes. Check and Refuse turn a
 * failed Mach call or a malformed answer into a diagnostic line plus a thrown status. GetPort must
 * come first, because every other call needs the client port it returns.
 */
#include "AssistantClient.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include <mach/mig_errors.h>
#include <servers/bootstrap.h>

#include "Diagnostics.h"
#include "PlugInStatus.h"
#include "protocol/dpa/ClientStubs.h"
#include "protocol/dpa/PropertyData.h"

namespace CMIO::DPA::Sample {

namespace {

using DP::Sample::ErrorText;
using DP::Sample::Print;
using DP::Sample::ThrowStatus;

// GetPort continues past a transient failure only while `retries` is below this, so there are at
// most 5 lookups (retries 0 through 4) before the last result is reported.
constexpr int kMaxConnectRetries = 4;

// Returns quietly on KERN_SUCCESS. Otherwise it prints the operation name and code, then throws
// that same code, so callers never see a failed status as a return value.
void Check(kern_return_t kr, const char* operation) {
    if (kr == KERN_SUCCESS) return;
    Print("CMIO::DPA::Sample::ClientExtras::%s:, Error: 0x%X (%s)", operation, uint32_t(kr),
          ErrorText(kr));
    ThrowStatus(kr);
}

// Used when the call succeeded but the bytes cannot be trusted: a wrong size, a count over its
// bound, or a value out of range. Every such case is reported as a bad property size.
[[noreturn]] void Refuse(const char* operation) {
    Print("CMIO::DPA::Sample::ClientExtras::%s: malformed answer", operation);
    ThrowStatus(Status::kBadPropertySize);
}

// Views a value's own object bytes without copying them, so the span is only valid while `value`
// lives. A double gives 8 bytes and a uint8_t gives 1.
template <typename T>
std::span<const uint8_t> BytesOf(const T& value) {
    return {reinterpret_cast<const uint8_t*>(&value), sizeof(T)};
}

// Device-wide address: global scope, element 0.
PropertyAddress Global(uint32_t selector) {
    return {selector, kScopeGlobal, 0};
}

// Keeps the stream's scope and element and swaps in the selector, so a per-stream request reaches
// the stream's starting channel.
PropertyAddress Address(const StreamAddress& s, uint32_t selector) {
    return {selector, s.scope, s.element};
}

// The region owns the answer's memory and frees it when it goes out of scope. A failed call throws
// through Check before `data` is returned.
VMRegion GetState(mach_port_t port, uint64_t guid, const PropertyAddress& address,
                  std::span<const uint8_t> qualifier, const char* operation) {
    VMRegion data;
    Check(CMIODPASampleGetPropertyState(port, guid, address, qualifier, data), operation);
    return data;
}

// A scalar answer: one T, possibly followed by fewer than sizeof(T) bytes.
template <typename T>
T GetScalar(mach_port_t port, uint64_t guid, const PropertyAddress& address,
            const char* operation) {
    VMRegion data = GetState(port, guid, address, {}, operation);
    T value{};
    if (!ReadLeading(data.Bytes(), value)) Refuse(operation);
    return value;
}

// Reads a single byte and treats any nonzero value as true, so an answer of 2 also reads as true.
bool GetFlag(mach_port_t port, uint64_t guid, const PropertyAddress& address,
             const char* operation) {
    return GetScalar<uint8_t>(port, guid, address, operation) != 0;
}

// The byte cap is checked before parsing. For frame rates it is 64 * 8 = 512 bytes, so a 520-byte
// answer is refused even if it would parse.
template <typename T>
std::vector<T> GetArray(mach_port_t port, uint64_t guid, const PropertyAddress& address,
                        std::span<const uint8_t> qualifier, size_t maxCount,
                        const char* operation) {
    VMRegion data = GetState(port, guid, address, qualifier, operation);
    std::vector<T> values;
    // Rejects both an oversized region and one that ReadArray cannot split into whole T values.
    if (data.Size() > maxCount * sizeof(T) || !ReadArray(data.Bytes(), values)) Refuse(operation);
    return values;
}

// The value travels as its raw bytes with an empty qualifier. A failed set throws and leaves
// nothing to roll back on this side.
template <typename T>
void SetState(mach_port_t port, uint64_t guid, const PropertyAddress& address, const T& value,
              const char* operation) {
    Check(CMIODPASampleSetPropertyState(port, guid, 1, address, {}, BytesOf(value)), operation);
}

// Copies `count` records out of a region whose size the stub has matched to the count.
template <typename T>
std::vector<T> Records(const VMRegion& region, uint32_t count) {
    // With a count of 0 the vector is empty and memcpy is skipped, so a null region pointer is
    // never touched.
    std::vector<T> out(count);
    if (count != 0) std::memcpy(out.data(), region.Data(), size_t(count) * sizeof(T));
    return out;
}

}  // namespace

mach_port_t GetPort() {
    // Zero-filled and copied with one byte to spare, so the name handed to bootstrap_look_up is
    // always terminated.
    char serviceName[BOOTSTRAP_MAX_NAME_LEN] = {};
    std::strncpy(serviceName, kServiceName, sizeof(serviceName) - 1);
    // The assistant may be exiting while we connect (its port is gone, or it died with our
    // request): look it up again, which starts a new one. A peer that keeps answering no port
    // is given the same number of chances instead of being asked forever.
    for (int retries = 0;; ++retries) {
        mach_port_t service = MACH_PORT_NULL;
        // A failed lookup is not retried; it is reported and thrown at once.
        kern_return_t kr = bootstrap_look_up(bootstrap_port, serviceName, &service);
        if (kr != KERN_SUCCESS) {
            Print("CMIO::DPA::Sample::GetPort: bootstrap_look_up() failed, Error: 0x%X (%s)",
                  uint32_t(kr), ErrorText(kr));
            ThrowStatus(kr);
        }
        mach_port_t client = MACH_PORT_NULL;
        kr = CMIODPASampleConnect(service, int32_t(getpid()), client);
        // The looked-up right is needed only for the Connect message, so it is released whether or
        // not Connect worked.
        mach_port_deallocate(mach_task_self(), service);
        const bool transient = kr == MACH_SEND_INVALID_DEST || kr == MIG_SERVER_DIED ||
                               (kr == KERN_SUCCESS && client == MACH_PORT_NULL);
        if (transient && retries < kMaxConnectRetries) continue;
        if (kr == KERN_SUCCESS && client != MACH_PORT_NULL) return client;
        // A success that carried no port is reported as an invalid destination, so a null port is
        // never returned.
        if (kr == KERN_SUCCESS) kr = MACH_SEND_INVALID_DEST;
        Print("CMIO::DPA::Sample::GetPort: - couldn't send Connect message, Error: 0x%X (%s)",
              uint32_t(kr), ErrorText(kr));
        ThrowStatus(kr);
    }
}

// Tells the assistant this client is leaving. Port::Reset catches a failure here and still frees
// the right.
void Disconnect(mach_port_t port) {
    Check(CMIODPASampleDisconnect(port), "Disconnect");
}

const DeviceState& DeviceStates::At(uint32_t index) const {
    // The index is not checked here; callers keep it below Count(). The records sit directly in
    // the received region.
    return static_cast<const DeviceState*>(mRegion.Data())[index];
}

uint64_t DeviceStates::Guid(uint32_t index) const {
    return At(index).guid;
}

std::string_view DeviceStates::RegistryPath(uint32_t index) const {
    return RegistryPathOf(At(index));
}

void GetDeviceStates(mach_port_t port, mach_port_t eventPort, DeviceStates& out) {
    // Zeroed first, so a failed call leaves the count at 0.
    out.mCount = 0;
    Check(CMIODPASampleGetDeviceStates(port, eventPort, out.mRegion, out.mCount),
          "GetDeviceStates");
    if (out.mCount > kMaxDevices) {
        // An over-limit answer is dropped and the count reset before throwing, so a caught error
        // leaves `out` empty, never holding a region with an untrusted count.
        out.mRegion.Reset();
        out.mCount = 0;
        Refuse("GetDeviceStates");
    }
}

std::vector<PropertyAddress> GetProperties(mach_port_t port, uint64_t guid,
                                           mach_port_t notificationPort, uint64_t time,
                                           const PropertyAddress& address) {
    VMRegion region;
    uint32_t count = 0;
    Check(CMIODPASampleGetProperties(port, notificationPort, guid, time, address, region, count),
          "GetProperties");
    // The count is bounded before Records copies count * sizeof(PropertyAddress) bytes.
    if (count > kMaxPropertyChanges) Refuse("GetProperties");
    return Records<PropertyAddress>(region, count);
}

std::vector<ControlChanges> GetControls(mach_port_t port, uint64_t guid,
                                        mach_port_t notificationPort, uint64_t time) {
    VMRegion region;
    uint32_t count = 0;
    Check(CMIODPASampleGetControls(port, notificationPort, guid, time, region, count),
          "GetControls");
    if (count > kMaxControlChanges) Refuse("GetControls");
    return Records<ControlChanges>(region, count);
}

// The stream list for one scope. Each entry is a channel count.
std::vector<uint32_t> GetStreamConfiguration(mach_port_t port, uint64_t guid, uint32_t scope) {
    constexpr const char* kOp = "GetStreamConfiguration";
    VMRegion data = GetState(port, guid, {Selector::kStreamConfiguration, scope, 0}, {}, kOp);
    std::vector<uint32_t> channels;
    // The cap is (16 + 1) * 4 = 68 bytes. Past that the answer is refused without being parsed.
    if (data.Size() > (kMaxStreams + 1) * sizeof(uint32_t) ||
        !ReadStreamConfiguration(data.Bytes(), channels))
        Refuse(kOp);
    // Any one stream claiming more than 64 channels rejects the whole configuration.
    for (uint32_t c : channels)
        if (c > kMaxChannelsPerStream) Refuse(kOp);
    return channels;
}

bool GetDeviceIsRunningSomewhere(mach_port_t port, uint64_t guid) {
    return GetFlag(port, guid, Global(Selector::kDeviceIsRunningSomewhere),
                   "GetDeviceIsRunningSomewhere");
}

int32_t GetHogMode(mach_port_t port, uint64_t guid) {
    return GetScalar<int32_t>(port, guid, Global(Selector::kHogMode), "GetHogMode");
}

int32_t GetDeviceMaster(mach_port_t port, uint64_t guid) {
    return GetScalar<int32_t>(port, guid, Global(Selector::kDeviceMaster), "GetDeviceMaster");
}

void SetDeviceMaster(mach_port_t port, uint64_t guid, int32_t pid) {
    SetState(port, guid, Global(Selector::kDeviceMaster), pid, "SetDeviceMaster");
}

bool GetExcludeNonDALAccess(mach_port_t port, uint64_t guid) {
    return GetFlag(port, guid, Global(Selector::kExcludeNonDALAccess), "GetExcludeNonDALAccess");
}

void SetExcludeNonDALAccess(mach_port_t port, uint64_t guid, bool exclude) {
    SetState(port, guid, Global(Selector::kExcludeNonDALAccess), uint8_t(exclude),
             "SetExcludeNonDALAccess");
}

bool GetClientSyncDiscontinuity(mach_port_t port, uint64_t guid) {
    return GetFlag(port, guid, Global(Selector::kClientSyncDiscontinuity),
                   "GetClientSyncDiscontinuity");
}

void SetClientSyncDiscontinuity(mach_port_t port, uint64_t guid, bool force) {
    SetState(port, guid, Global(Selector::kClientSyncDiscontinuity), uint8_t(force),
             "SetClientSyncDiscontinuity");
}

std::vector<FrameFormat> GetFormatDescriptions(const StreamAddress& s) {
    return GetArray<FrameFormat>(s.port, s.guid, Address(s, Selector::kFormatDescriptions), {},
                                 kMaxFormats, "GetFormatDescriptions");
}

// Unlike GetFormatDescriptions, this answers the single format currently selected.
FrameType GetFormatDescription(const StreamAddress& s) {
    return GetScalar<FrameType>(s.port, s.guid, Address(s, Selector::kFormatDescription),
                                "GetFormatDescription");
}

void SetFormatDescription(const StreamAddress& s, FrameType frameType) {
    SetState(s.port, s.guid, Address(s, Selector::kFormatDescription), frameType,
             "SetFormatDescription");
}

std::vector<double> GetFrameRates(const StreamAddress& s, FrameType frameType) {
    constexpr const char* kOp = "GetFrameRates";
    // The frame type goes as the qualifier, so the rates listed are those valid for that format,
    // not for the current one.
    std::vector<double> rates = GetArray<double>(s.port, s.guid, Address(s, Selector::kFrameRates),
                                                 BytesOf(frameType), kMaxFrameRates, kOp);
    // NaN, infinity, 0 and negative rates all reject the whole list. This matters because callers
    // may divide by a rate.
    for (double r : rates)
        if (!std::isfinite(r) || r <= 0) Refuse(kOp);
    return rates;
}

double GetFrameRate(const StreamAddress& s) {
    constexpr const char* kOp = "GetFrameRate";
    double rate = GetScalar<double>(s.port, s.guid, Address(s, Selector::kFrameRate), kOp);
    // The same range rule as GetFrameRates, applied to the single current rate.
    if (!std::isfinite(rate) || rate <= 0) Refuse(kOp);
    return rate;
}

void SetFrameRate(const StreamAddress& s, double rate) {
    SetState(s.port, s.guid, Address(s, Selector::kFrameRate), rate, "SetFrameRate");
}

uint32_t GetNoDataTimeout(const StreamAddress& s) {
    return GetScalar<uint32_t>(s.port, s.guid, Address(s, Selector::kNoDataTimeoutInMSec),
                               "GetNoDataTimeout");
}

void SetNoDataTimeout(const StreamAddress& s, uint32_t ms) {
    SetState(s.port, s.guid, Address(s, Selector::kNoDataTimeoutInMSec), ms, "SetNoDataTimeout");
}

uint32_t GetDeviceSyncTimeout(const StreamAddress& s) {
    return GetScalar<uint32_t>(s.port, s.guid, Address(s, Selector::kDeviceSyncTimeoutInMSec),
                               "GetDeviceSyncTimeout");
}

void SetDeviceSyncTimeout(const StreamAddress& s, uint32_t ms) {
    SetState(s.port, s.guid, Address(s, Selector::kDeviceSyncTimeoutInMSec), ms,
             "SetDeviceSyncTimeout");
}

bool GetEndOfData(const StreamAddress& s) {
    return GetFlag(s.port, s.guid, Address(s, Selector::kEndOfData), "GetEndOfData");
}

void SetEndOfData(const StreamAddress& s, bool endOfData) {
    SetState(s.port, s.guid, Address(s, Selector::kEndOfData), uint8_t(endOfData), "SetEndOfData");
}

StreamDeck GetDeck(const StreamAddress& s) {
    // ReadExact requires the size to match exactly, unlike the scalar reads, which accept extra
    // trailing bytes.
    VMRegion data = GetState(s.port, s.guid, Address(s, Selector::kDeck), {}, "GetDeck");
    StreamDeck deck{};
    if (!ReadExact(data.Bytes(), deck)) Refuse("GetDeck");
    return deck;
}

double GetDeckTimecode(const StreamAddress& s) {
    return GetScalar<double>(s.port, s.guid, Address(s, Selector::kDeckFrameNumber),
                             "GetDeckTimecode");
}

int32_t GetDeckCueing(const StreamAddress& s) {
    return GetScalar<int32_t>(s.port, s.guid, Address(s, Selector::kDeckCueing), "GetDeckCueing");
}

// The assistant delivers frames to `framePort`. StopStream with the same scope and element ends
// that delivery.
void StartStream(const StreamAddress& s, mach_port_t framePort) {
    Check(CMIODPASampleStartStream(s.port, s.guid, framePort, s.scope, s.element), "StartStream");
}

void StopStream(const StreamAddress& s) {
    Check(CMIODPASampleStopStream(s.port, s.guid, s.scope, s.element), "StopStream");
}

// Starts the assistant's deck work for this stream. The Deck* transport calls below address the
// same scope and element.
void StartDeckThreads(const StreamAddress& s) {
    Check(CMIODPASampleStartDeckThreads(s.port, s.guid, s.scope, s.element), "StartDeckThreads");
}

void StopDeckThreads(const StreamAddress& s) {
    Check(CMIODPASampleStopDeckThreads(s.port, s.guid, s.scope, s.element), "StopDeckThreads");
}

void DeckPlay(const StreamAddress& s) {
    Check(CMIODPASampleDeckPlay(s.port, s.guid, s.scope, s.element), "DeckPlay");
}

void DeckStop(const StreamAddress& s) {
    Check(CMIODPASampleDeckStop(s.port, s.guid, s.scope, s.element), "DeckStop");
}

void DeckJog(const StreamAddress& s, int32_t speed) {
    Check(CMIODPASampleDeckJog(s.port, s.guid, s.scope, s.element, speed), "DeckJog");
}

void DeckCueTo(const StreamAddress& s, double timecode, bool playOnCue) {
    Check(CMIODPASampleDeckCueTo(s.port, s.guid, s.scope, s.element, timecode, playOnCue),
          "DeckCueTo");
}

std::vector<uint8_t> ProcessRS422Command(mach_port_t port, uint64_t guid,
                                         std::span<const uint8_t> command,
                                         uint32_t responseLength) {
    VMRegion response;
    uint32_t actual = 0;
    Check(CMIODPASampleProcessRS422Command(port, guid, command, responseLength, response, actual),
          "ProcessRS422Command");
    // The assistant may answer fewer bytes than asked for, but never more. Only the first `actual`
    // bytes of the region are copied out.
    if (actual > responseLength) Refuse("ProcessRS422Command");
    const uint8_t* bytes = static_cast<const uint8_t*>(response.Data());
    return std::vector<uint8_t>(bytes, bytes + actual);
}

}  // namespace CMIO::DPA::Sample
