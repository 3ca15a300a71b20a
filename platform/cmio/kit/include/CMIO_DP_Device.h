// The device object: its streams per direction, the standard device properties, the device master
// property, is-alive and is-running, starting and stopping streams.
#pragma once

#include <CMIO_DP_Object.h>
#include <CMIO_DP_Property_Values.h>

#include <vector>

namespace CMIO::DP {

// Only a forward declaration; the device holds streams through pointers.
class Stream;

class Device : public Object {
public:
    Device(CMIODeviceID device_id, PlugIn& plug_in);
    ~Device() override;

    void Initialize() override;
    void Teardown() override;
    virtual void Finalize() {}
    // Returning this device's own mutex means callers that take the object's state mutex lock the
    // device, whereas the Object base returns nullptr.
    Mutex* GetObjectStateMutex() override { return &state_mutex_; }
    Mutex& GetStateMutex() { return state_mutex_; }
    CMIOObjectID GetOwnerObjectID() const override;
    std::vector<CMIOObjectID> GetOwnedObjects() const override;

    // These default to nullptr. By the CoreFoundation Copy rule, a non-null result belongs to the
    // caller. The object name and manufacturer name go through these hooks.
    virtual CFStringRef CopyDeviceName() const { return nullptr; }
    virtual CFStringRef CopyDeviceManufacturerName() const { return nullptr; }
    virtual CFStringRef CopyDeviceUID() const { return nullptr; }
    virtual CFStringRef CopyModelUID() const { return nullptr; }
    CFStringRef CopyObjectName() const override { return CopyDeviceName(); }
    CFStringRef CopyObjectManufacturerName() const override { return CopyDeviceManufacturerName(); }
    virtual UInt32 GetTransportType() const { return 0; }
    // The defaults allow the device as default for both directions, give zero latency, treat hog
    // mode as free, and report -1 as the hog owner, which is not a valid process id.
    virtual bool CanBeDefaultDevice(bool /*is_input*/) const { return true; }
    virtual UInt32 GetLatency(bool /*is_input*/) const { return 0; }
    // Unless overridden, "running somewhere" only reflects this process's is_running_ flag.
    virtual bool IsDeviceRunningSomewhere() const { return IsDeviceRunning(); }
    virtual bool HogModeIsOwnedBySelfOrIsFree() const { return true; }
    virtual pid_t GetHogModeOwner() const { return -1; }

    bool IsAlive() const { return is_alive_; }
    void SetIsAlive(bool alive) { is_alive_ = alive; }
    // The setters below only store their flag. SetDeviceIsRunning does not notify anyone;
    // NotifyIsRunning is a separate protected call.
    bool IsDeviceRunning() const { return is_running_; }
    void SetDeviceIsRunning(bool running) { is_running_ = running; }

    // Device master: the property the device holds; programs' choices arrive here.
    Property::DeviceMaster& GetDeviceMasterProperty() { return device_master_; }
    pid_t GetDeviceMaster() const { return device_master_.GetMaster(); }
    // This goes through the DeviceMaster property so that the stored master and the property's
    // value stay the same.
    virtual void SetDeviceMaster(pid_t master) { device_master_.SetMaster(master, true); }
    virtual void SetForceDiscontinuity(bool /*force*/) {}
    virtual void SetExcludeNonDALAccess(bool /*exclude*/) {}

    // Streams.
    void AddStream(Stream& stream);
    void RemoveStream(Stream& stream);
    UInt32 GetNumberStreams(bool is_input) const;
    // This returns a reference, so index must be below GetNumberStreams(is_input) for the same
    // direction.
    Stream& GetStreamByIndex(bool is_input, UInt32 index) const;
    Stream* GetStreamByID(CMIOStreamID stream_id) const;
    // The stream addressed by scope (input/output) and element (its starting channel).
    Stream* GetStreamByPropertyAddress(const CMIOObjectPropertyAddress& address) const;
    virtual void StartStream(CMIOStreamID stream_id);
    virtual void StopStream(CMIOStreamID stream_id);
    virtual void StopAllStreams();
    virtual void SuspendAllStreams();
    virtual void Unplug();
    // By default this throws, and the plug-in's interface entry turns the exception into the
    // kCMIOHardwareUnsupportedOperationError status it returns.
    virtual void ProcessRS422Command(CMIODeviceRS422Command& /*command*/) {
        throw Exception(kCMIOHardwareUnsupportedOperationError);
    }

    // Settings of the standard controls in the DAL master process; no controls here.
    virtual void RestoreSettings() {}
    virtual void SaveSettings() {}
    // Command-execution hooks: property changes that need the hardware idle.
    virtual bool IsSafeToExecuteCommand() { return true; }
    // Any token set by StartCommandExecution is meant to be passed back to FinishCommandExecution.
    // The defaults set no token and ignore it.
    virtual bool StartCommandExecution(void** /*token*/) { return true; }
    virtual void FinishCommandExecution(void* /*token*/) {}

    bool HasProperty(const CMIOObjectPropertyAddress& address) const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress& address) const override;
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                               const void* qualifier) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                         const void* qualifier, UInt32 data_size, UInt32& data_used,
                         void* data) const override;

protected:
    void NotifyIsRunning();
    // Passing true selects inputs_ and passing false selects outputs_. Every per-direction stream
    // query depends on this mapping.
    std::vector<Stream*>& Streams(bool is_input) { return is_input ? inputs_ : outputs_; }

private:
    // This is the mutex handed out by both GetObjectStateMutex and GetStateMutex.
    Mutex state_mutex_;
    Property::DeviceMaster device_master_;
    std::vector<Stream*> inputs_;
    std::vector<Stream*> outputs_;
    // A device starts alive and not running.
    bool is_alive_ = true;
    bool is_running_ = false;
};

}  // namespace CMIO::DP
