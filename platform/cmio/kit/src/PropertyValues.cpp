/*
 * Small property handlers for devices and streams, each serving a fixed set of selectors from
 * fields it keeps. Reads go through PutValue and writes through TakeValue, which enforce the
 * buffer sizes. Some handlers store a written value themselves, others hand it to the device, and
 * most notify listeners only when a stored value actually changes.
 */
#include <CMIO_DP_Device.h>
#include <CMIO_DP_Property_Values.h>

#include <cstring>

namespace CMIO::DP::Property {
namespace {

template <class T>
void PutValue(const T& value, UInt32 data_size, UInt32& data_used, void* data) {
    // The buffer may be larger than the value; only sizeof(T) bytes are written and reported.
    ThrowIfNot(data_size >= sizeof(T), kCMIOHardwareBadPropertySizeError);
    std::memcpy(data, &value, sizeof(T));
    data_used = sizeof(T);
}

template <class T>
T TakeValue(UInt32 data_size, const void* data) {
    // Writes must be exactly the value's size; a larger buffer is refused too.
    ThrowIfNot(data_size == sizeof(T), kCMIOHardwareBadPropertySizeError);
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

}  // namespace

HogMode::HogMode(Device& device, pid_t owner) : Base(device), owner_(owner) {}

// Setting the same owner does nothing and sends no notification.
void HogMode::SetOwner(pid_t owner, bool send_notifications) {
    if (owner == owner_) return;
    owner_ = owner;
    if (send_notifications) Notify(kCMIODevicePropertyHogMode);
}

std::vector<CMIOObjectPropertySelector> HogMode::GetSelectors() const {
    return {kCMIODevicePropertyHogMode};
}

UInt32 HogMode::GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32, const void*) const {
    return sizeof(pid_t);
}

void HogMode::GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*,
                              UInt32 data_size, UInt32& data_used, void* data) const {
    PutValue(owner_, data_size, data_used, data);
}

DeviceMaster::DeviceMaster(Device& device) : Base(device), device_(device) {}

void DeviceMaster::SetMaster(pid_t master, bool send_notifications) {
    if (master == master_) return;
    master_ = master;
    if (send_notifications) Notify(kCMIODevicePropertyDeviceMaster);
}

std::vector<CMIOObjectPropertySelector> DeviceMaster::GetSelectors() const {
    return {kCMIODevicePropertyDeviceMaster};
}

UInt32 DeviceMaster::GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32,
                                         const void*) const {
    return sizeof(pid_t);
}

void DeviceMaster::GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*,
                                   UInt32 data_size, UInt32& data_used, void* data) const {
    PutValue(master_, data_size, data_used, data);
}

void DeviceMaster::SetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*,
                                   UInt32 data_size, const void* data) {
    // The new master goes to the device instead of being stored here.
    device_.SetDeviceMaster(TakeValue<pid_t>(data_size, data));
}

ClientSyncDiscontinuity::ClientSyncDiscontinuity(Device& device, bool value)
    : Base(device), device_(device), value_(value) {}

void ClientSyncDiscontinuity::SetValue(bool value, bool send_notifications) {
    if (value == value_) return;
    value_ = value;
    if (send_notifications) Notify(kCMIODevicePropertyClientSyncDiscontinuity);
}

std::vector<CMIOObjectPropertySelector> ClientSyncDiscontinuity::GetSelectors() const {
    return {kCMIODevicePropertyClientSyncDiscontinuity};
}

UInt32 ClientSyncDiscontinuity::GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32,
                                                    const void*) const {
    return sizeof(Boolean);
}

void ClientSyncDiscontinuity::GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*,
                                              UInt32 data_size, UInt32& data_used,
                                              void* data) const {
    // Converted to Boolean so the reported size matches GetPropertyDataSize.
    PutValue(Boolean(value_), data_size, data_used, data);
}

void ClientSyncDiscontinuity::SetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*,
                                              UInt32 data_size, const void* data) {
    // Any nonzero byte counts as true.
    device_.SetForceDiscontinuity(TakeValue<Boolean>(data_size, data) != 0);
}

SMPTETimeCallback::SMPTETimeCallback(Device& device) : Base(device) {}

std::vector<CMIOObjectPropertySelector> SMPTETimeCallback::GetSelectors() const {
    return {kCMIODevicePropertySMPTETimeCallback};
}

UInt32 SMPTETimeCallback::GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32,
                                              const void*) const {
    return sizeof(SMPTECallback);
}

void SMPTETimeCallback::GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*,
                                        UInt32 data_size, UInt32& data_used, void* data) const {
    PutValue(callback_, data_size, data_used, data);
}

void SMPTETimeCallback::SetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*,
                                        UInt32 data_size, const void* data) {
    // Notifies on every write, even when the same callback is stored again.
    callback_ = TakeValue<SMPTECallback>(data_size, data);
    Notify(kCMIODevicePropertySMPTETimeCallback);
}

Clock::~Clock() {
    SetClock(nullptr);
}

// Takes over the caller's reference without retaining it, and releases the one held before;
// passing null just drops the current clock.
void Clock::SetClock(CFTypeRef clock) {
    if (clock_ != nullptr) CFRelease(clock_);
    clock_ = clock;
}

std::vector<CMIOObjectPropertySelector> Clock::GetSelectors() const {
    return {kCMIOStreamPropertyClock};
}

UInt32 Clock::GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32, const void*) const {
    return sizeof(CFTypeRef);
}

void Clock::GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                            UInt32& data_used, void* data) const {
    ThrowIfNot(clock_ != nullptr, kCMIOHardwareUnspecifiedError);
    // The caller receives its own retained reference; with no clock set, the read fails.
    PutValue(CFRetain(clock_), data_size, data_used, data);
}

std::vector<CMIOObjectPropertySelector> NoData::GetSelectors() const {
    return {kCMIOStreamPropertyNoDataTimeoutInMSec, kCMIOStreamPropertyDeviceSyncTimeoutInMSec,
            kCMIOStreamPropertyNoDataEventCount};
}

UInt32 NoData::GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32, const void*) const {
    return sizeof(UInt32);
}

void NoData::GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32, const void*,
                             UInt32 data_size, UInt32& data_used, void* data) const {
    // Any selector that is not one of the two timeouts reads the event count.
    UInt32 value = address.mSelector == kCMIOStreamPropertyNoDataTimeoutInMSec ? timeout_ms
                   : address.mSelector == kCMIOStreamPropertyDeviceSyncTimeoutInMSec
                       ? device_sync_timeout_ms
                       : event_count;
    PutValue(value, data_size, data_used, data);
}

std::vector<CMIOObjectPropertySelector> Deck::GetSelectors() const {
    return {kCMIOStreamPropertyDeck, kCMIOStreamPropertyDeckFrameNumber,
            kCMIOStreamPropertyDeckCueing};
}

UInt32 Deck::GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32,
                                 const void*) const {
    // The frame number is a Float64; the remaining selector, cueing, is an SInt32.
    if (address.mSelector == kCMIOStreamPropertyDeck) return sizeof(CMIOStreamDeck);
    return address.mSelector == kCMIOStreamPropertyDeckFrameNumber ? sizeof(Float64)
                                                                   : sizeof(SInt32);
}

void Deck::GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32, const void*,
                           UInt32 data_size, UInt32& data_used, void* data) const {
    if (address.mSelector == kCMIOStreamPropertyDeck)
        PutValue(deck, data_size, data_used, data);
    else if (address.mSelector == kCMIOStreamPropertyDeckFrameNumber)
        PutValue(time_code, data_size, data_used, data);
    else
        PutValue(cueing, data_size, data_used, data);
}

}  // namespace CMIO::DP::Property
