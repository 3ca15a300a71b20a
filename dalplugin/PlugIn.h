// The plug-in object: reaches the assistant, keeps its device list equal to the assistant's,
// notices the assistant's death on the event port and starts it again within the respawn
// limits, and answers its own name.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <CMIO_DP_PlugIn.h>
#include <CMIO_MachReceivePort.h>
#include <dispatch/dispatch.h>

#include "AssistantPort.h"
#include "RespawnRule.h"

namespace CMIO::DP::Sample {

class Device;

class PlugIn : public DP::PlugIn {
public:
    explicit PlugIn(CFUUIDRef factoryUUID);
    ~PlugIn() override;

    void InitializeWithObjectID(CMIOObjectID objectID) override;
    void Teardown() override;

    bool HasProperty(const CMIOObjectPropertyAddress& address) const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress& address) const override;
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                               const void* qualifier) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                         const void* qualifier, UInt32 dataSize, UInt32& dataUsed,
                         void* data) const override;

    // Handler of the event port's source on the main queue.
    static void DeviceEvent(PlugIn& plugIn, mach_port_t eventPort);
    void UpdateDeviceStates();
    void DeviceArrived(uint64_t guid, std::string_view registryPath);
    void DeviceRemoved(Device& device);
    // Throws '!dev' when there is none.
    Device& GetDeviceByGUID(uint64_t guid) const;
    Device* FindDeviceByGUID(uint64_t guid) const;

    mach_port_t GetAssistantPort() const { return mAssistantPort.Get(); }

private:
    // The interface's initialisation entry: no camera without the desktop application.
    static OSStatus GatedInitializeWithObjectID(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
    struct EventContext;

    void CreateEventSource();
    void CancelEventSource();
    void HandleEvent(mach_msg_id_t id);
    void AssistantDied();
    void RemoveAllDevices();
    // Deletes the device, which the kit's list no longer holds.
    void DropDevice(Device& device);

    DPA::Sample::Port mAssistantPort;
    std::shared_ptr<MachReceivePort> mEventPort;
    dispatch_source_t mEventSource = nullptr;
    std::shared_ptr<EventContext> mEventContext;
    RespawnRule mRespawn;
    bool mTornDown = false;
    // The owner of every device; the kit's list only refers to them.
    std::vector<std::unique_ptr<Device>> mDevices;
};

}  // namespace CMIO::DP::Sample
