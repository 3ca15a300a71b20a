// Property objects with a single value: hog mode, device master, client sync discontinuity, the
// SMPTE time callback, the stream clock, and the hidden no-data and deck states.
#pragma once

#include <CMIO_DP_Property_Base.h>

#include <sys/types.h>

namespace CMIO::DP {

class Device;

namespace Property {

// The process that hogs the device, -1 when free. Programs read it; the device sets it.
class HogMode : public Base {
public:
    HogMode(Device& device, pid_t owner = -1);
    pid_t GetOwner() const { return owner_; }
    void SetOwner(pid_t owner, bool send_notifications);
    std::vector<CMIOObjectPropertySelector> GetSelectors() const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress&) const override { return false; }
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32,
                               const void*) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         UInt32& data_used, void* data) const override;

private:
    pid_t owner_;
};

// The master process of the device, -1 when free; a program's choice goes to the device's
// SetDeviceMaster, the value changes when the device reports it.
class DeviceMaster : public Base {
public:
    explicit DeviceMaster(Device& device);
    pid_t GetMaster() const { return master_; }
    void SetMaster(pid_t master, bool send_notifications);
    std::vector<CMIOObjectPropertySelector> GetSelectors() const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress&) const override { return true; }
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32,
                               const void*) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         UInt32& data_used, void* data) const override;
    void SetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         const void* data) override;

private:
    Device& device_;
    pid_t master_ = -1;
};

// Whether the next buffers are marked as a client sync discontinuity; a program's choice goes to
// the device's SetForceDiscontinuity.
class ClientSyncDiscontinuity : public Base {
public:
    ClientSyncDiscontinuity(Device& device, bool value);
    bool GetValue() const { return value_; }
    void SetValue(bool value, bool send_notifications);
    std::vector<CMIOObjectPropertySelector> GetSelectors() const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress&) const override { return true; }
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32,
                               const void*) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         UInt32& data_used, void* data) const override;
    void SetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         const void* data) override;

private:
    Device& device_;
    bool value_;
};

struct SMPTECallback {
    void* proc;
    void* ref_con;
};

class SMPTETimeCallback : public Base {
public:
    explicit SMPTETimeCallback(Device& device);
    std::vector<CMIOObjectPropertySelector> GetSelectors() const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress&) const override { return true; }
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32,
                               const void*) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         UInt32& data_used, void* data) const override;
    void SetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         const void* data) override;

private:
    SMPTECallback callback_{nullptr, nullptr};
};

// The stream clock ('pclk'): a CoreFoundation object handed out retained.
class Clock : public Base {
public:
    explicit Clock(Object& stream) : Base(stream) {}
    ~Clock() override;
    CFTypeRef GetClock() const { return clock_; }
    // Takes over the caller's reference.
    void SetClock(CFTypeRef clock);
    std::vector<CMIOObjectPropertySelector> GetSelectors() const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress&) const override { return false; }
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32,
                               const void*) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         UInt32& data_used, void* data) const override;

private:
    CFTypeRef clock_ = nullptr;
};

// Hidden: the no-data timeout, device sync timeout and no-data event count of an input stream.
class NoData : public Base {
public:
    explicit NoData(Object& stream) : Base(stream) {}
    UInt32 timeout_ms = 0;
    UInt32 device_sync_timeout_ms = 0;
    UInt32 event_count = 0;
    void Changed(CMIOObjectPropertySelector selector) { Notify(selector); }
    std::vector<CMIOObjectPropertySelector> GetSelectors() const override;
    bool IsActive(const CMIOObjectPropertyAddress&) const override { return false; }
    bool IsPropertySettable(const CMIOObjectPropertyAddress&) const override { return false; }
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32,
                               const void*) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         UInt32& data_used, void* data) const override;
};

// Hidden: the deck state, time code and cueing state of a stream.
class Deck : public Base {
public:
    explicit Deck(Object& stream) : Base(stream) {}
    CMIOStreamDeck deck{0, 0, 0};
    Float64 time_code = 0;
    SInt32 cueing = 0;
    void Changed(CMIOObjectPropertySelector selector) { Notify(selector); }
    std::vector<CMIOObjectPropertySelector> GetSelectors() const override;
    bool IsActive(const CMIOObjectPropertyAddress&) const override { return false; }
    bool IsPropertySettable(const CMIOObjectPropertyAddress&) const override { return false; }
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32,
                               const void*) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         UInt32& data_used, void* data) const override;
};

}  // namespace Property
}  // namespace CMIO::DP
