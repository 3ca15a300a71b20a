// The camera as a camera-using program sees it ("Tovra Webcam"): identity answered here, the
// device-wide states the assistant owns cached and refreshed when it says they changed,
// choices forwarded to it, and the input streams made from its stream configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CMIO_MachReceivePort.h>

#include "StreamOwner.h"

namespace CMIO::DP::Sample {

class Stream;

class Device : public StreamOwner {
public:
    Device(DP::PlugIn& plugIn, CMIODeviceID objectID, mach_port_t assistantPort, uint64_t guid,
           std::string_view registryPath);
    ~Device() override;

    void Initialize() override;
    void Teardown() override;
    void Finalize() override;

    uint64_t GetGUID() const override { return mGUID; }
    mach_port_t GetAssistantPort() const override { return mAssistantPort; }
    const std::string& GetRegistryPath() const { return mRegistryPath; }

    CFStringRef CopyDeviceName() const override;
    CFStringRef CopyDeviceManufacturerName() const override;
    CFStringRef CopyDeviceUID() const override;
    CFStringRef CopyModelUID() const override;
    UInt32 GetTransportType() const override;
    bool IsDeviceRunningSomewhere() const override { return mDeviceIsRunningSomewhere; }
    bool HogModeIsOwnedBySelfOrIsFree() const override;
    pid_t GetHogModeOwner() const override;

    void SetDeviceMaster(pid_t pid) override;
    void SetExcludeNonDALAccess(bool exclude) override;
    void SetForceDiscontinuity(bool force) override;
    void ProcessRS422Command(CMIODeviceRS422Command& command) override;

    bool HasProperty(const CMIOObjectPropertyAddress& address) const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress& address) const override;
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                               const void* qualifier) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                         const void* qualifier, UInt32 dataSize, UInt32& dataUsed,
                         void* data) const override;
    void SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                         const void* qualifier, UInt32 dataSize, const void* data) override;

    void UpdatePropertyStates();
    void UpdateControlStates(bool sendNotifications);
    // A new scope for the streams: the old ones die, new ones are made.
    void StreamDirectionChanged(CMIOObjectPropertyScope scope);

private:
    static void Event(CFMachPortRef port, void* message, CFIndex size, void* info);
    void CreateStreams(CMIOObjectPropertyScope scope);
    void ReleaseStreams(bool announce);
    void CreateProperties();
    void ReleaseProperties();
    void AddRunLoopSource();
    void RemoveRunLoopSource();
    void UpdateDeviceProperty(CMIOObjectPropertySelector selector);
    void Notify(CMIOObjectPropertySelector selector);
    // The stream addressed by scope (input/output) and element (its starting channel), or null.
    Stream* FindStream(const CMIOObjectPropertyAddress& address) const;

    DP::PlugIn& mPlugIn;
    const uint64_t mGUID;
    const std::string mRegistryPath;  // stands for the registry entry; no controls need it
    const mach_port_t mAssistantPort;
    uint64_t mLastPropertyUpdate = 0;
    std::unique_ptr<Property::HogMode> mHogMode;
    std::unique_ptr<Property::ClientSyncDiscontinuity> mClientSyncDiscontinuity;
    std::unique_ptr<Property::SMPTETimeCallback> mSMPTETimeCallback;
    bool mDeviceIsRunningSomewhere = false;
    uint64_t mLastControlUpdate = 0;
    std::unique_ptr<MachReceivePort> mEventPort;
    bool mRunLoopSourceAdded = false;
    bool mExcludeNonDALAccess = false;
    // The owner of every stream; the kit's lists only refer to them.
    std::vector<std::unique_ptr<Stream>> mStreams;
};

}  // namespace CMIO::DP::Sample
