// The plug-in object: the interface table handed to CoreMediaIO, reference counting, the device
// list and the state mutex. Every interface entry finds the addressed object, takes its state
// mutex and turns exceptions into the status it returns.
#pragma once

#include <CMIO_DP_Object.h>

#include <atomic>
#include <vector>

namespace CMIO::DP {

class Device;

class PlugIn : public Object {
public:
    explicit PlugIn(CFUUIDRef factory_uuid);
    ~PlugIn() override;

    CMIOHardwarePlugInRef GetInterface() { return &interface_.table_pointer; }
    static PlugIn* FromInterface(CMIOHardwarePlugInRef interface);
    UInt32 Retain();
    // Deletes the plug-in when the last reference goes.
    UInt32 Release();

    virtual void InitializeWithObjectID(CMIOObjectID object_id);
    void Teardown() override;
    Mutex* GetObjectStateMutex() override { return &state_mutex_; }
    Mutex& GetStateMutex() { return state_mutex_; }

    UInt32 GetNumberDevices() const { return static_cast<UInt32>(devices_.size()); }
    Device& GetDeviceByIndex(UInt32 index) const { return *devices_.at(index); }
    void AddDevice(Device& device);
    void RemoveDevice(Device& device);
    std::vector<CMIOObjectID> GetOwnedObjects() const override;

    // The system's answers: whether this process is the DAL master process, and whether it is
    // starting up or exiting.
    static bool IsMasterProcess();
    static bool IsInitingOrExiting();

    // The interface entry for InitializeWithObjectID; a plug-in that checks something first
    // replaces the entry in its table and calls this one.
    static OSStatus InitializeWithObjectIDEntry(CMIOHardwarePlugInRef self, CMIOObjectID object_id);

protected:
    CMIOHardwarePlugInInterface& GetInterfaceTable() { return interface_.table; }

private:
    struct Interface {
        CMIOHardwarePlugInInterface* table_pointer;
        PlugIn* owner;
        CMIOHardwarePlugInInterface table;
    };

    Interface interface_;
    CFUUIDRef factory_uuid_;
    std::atomic<UInt32> references_{0};
    Mutex state_mutex_;
    std::vector<Device*> devices_;
};

}  // namespace CMIO::DP
