// The plug-in's calls on the assistant: each wraps one request of the message set, checks the
// answer (it comes from another process: sizes and counts are bounded before use) and throws a
// StatusError carrying the Mach or framework code after a diagnostic line when it fails.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <mach/mach.h>

#include "protocol/dpa/MessageSet.h"
#include "protocol/dpa/VMRegion.h"

namespace CMIO::DPA::Sample {

inline constexpr char kServiceName[] = "com.tovra.cmio.DPA.camera";

// Bounds on what an answer may hold; a larger answer is refused with '!siz'.
inline constexpr uint32_t kMaxDevices = 16;
inline constexpr uint32_t kMaxStreams = 16;
inline constexpr uint32_t kMaxChannelsPerStream = 64;
inline constexpr uint32_t kMaxFormats = 64;
inline constexpr uint32_t kMaxFrameRates = 64;
inline constexpr uint32_t kMaxPropertyChanges = 1024;
inline constexpr uint32_t kMaxControlChanges = 1024;

// Looks the service up (which starts the assistant when it is registered and not running) and
// connects; answers a send right to this process's client port.
mach_port_t GetPort();
void Disconnect(mach_port_t port);

// The assistant's device list, held in the memory it arrived in.
class DeviceStates {
public:
    uint32_t Count() const { return mCount; }
    uint64_t Guid(uint32_t index) const;
    // Never reads past the record, even when the assistant left the path unterminated.
    std::string_view RegistryPath(uint32_t index) const;

    VMRegion mRegion;
    uint32_t mCount = 0;

private:
    const DeviceState& At(uint32_t index) const;
};

// `eventPort` names a receive right; the assistant gets a send-once right made from it.
void GetDeviceStates(mach_port_t port, mach_port_t eventPort, DeviceStates& out);

// Addresses changed since `time`; `notificationPort` (a receive right, or null) is told once
// about the next change.
std::vector<PropertyAddress> GetProperties(mach_port_t port, uint64_t guid,
                                           mach_port_t notificationPort, uint64_t time,
                                           const PropertyAddress& address);
std::vector<ControlChanges> GetControls(mach_port_t port, uint64_t guid,
                                        mach_port_t notificationPort, uint64_t time);

// Device-wide states (scope global, element 0).
std::vector<uint32_t> GetStreamConfiguration(mach_port_t port, uint64_t guid, uint32_t scope);
bool GetDeviceIsRunningSomewhere(mach_port_t port, uint64_t guid);
int32_t GetHogMode(mach_port_t port, uint64_t guid);
int32_t GetDeviceMaster(mach_port_t port, uint64_t guid);
void SetDeviceMaster(mach_port_t port, uint64_t guid, int32_t pid);
bool GetExcludeNonDALAccess(mach_port_t port, uint64_t guid);
void SetExcludeNonDALAccess(mach_port_t port, uint64_t guid, bool exclude);
bool GetClientSyncDiscontinuity(mach_port_t port, uint64_t guid);
void SetClientSyncDiscontinuity(mach_port_t port, uint64_t guid, bool force);

// A stream of a device, addressed by scope and starting channel.
struct StreamAddress {
    mach_port_t port;
    uint64_t guid;
    uint32_t scope;
    uint32_t element;
};

std::vector<FrameFormat> GetFormatDescriptions(const StreamAddress& s);
FrameType GetFormatDescription(const StreamAddress& s);
void SetFormatDescription(const StreamAddress& s, FrameType frameType);
std::vector<double> GetFrameRates(const StreamAddress& s, FrameType frameType);
double GetFrameRate(const StreamAddress& s);
void SetFrameRate(const StreamAddress& s, double rate);
uint32_t GetNoDataTimeout(const StreamAddress& s);
void SetNoDataTimeout(const StreamAddress& s, uint32_t ms);
uint32_t GetDeviceSyncTimeout(const StreamAddress& s);
void SetDeviceSyncTimeout(const StreamAddress& s, uint32_t ms);
bool GetEndOfData(const StreamAddress& s);
void SetEndOfData(const StreamAddress& s, bool endOfData);
StreamDeck GetDeck(const StreamAddress& s);
double GetDeckTimecode(const StreamAddress& s);
int32_t GetDeckCueing(const StreamAddress& s);

// `framePort` names a receive right; the assistant gets a send right made from it.
void StartStream(const StreamAddress& s, mach_port_t framePort);
void StopStream(const StreamAddress& s);
void StartDeckThreads(const StreamAddress& s);
void StopDeckThreads(const StreamAddress& s);
void DeckPlay(const StreamAddress& s);
void DeckStop(const StreamAddress& s);
void DeckJog(const StreamAddress& s, int32_t speed);
void DeckCueTo(const StreamAddress& s, double timecode, bool playOnCue);

// Answers the response bytes (at most the requested length).
std::vector<uint8_t> ProcessRS422Command(mach_port_t port, uint64_t guid,
                                         std::span<const uint8_t> command, uint32_t responseLength);

}  // namespace CMIO::DPA::Sample
