// The virtual camera as the assistant holds it: a fixed identity, the camera and output streams,
// the device-wide settings clients negotiate (device master, exclusive access, client sync
// discontinuity), the change times of its properties and the clients' notification ports.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <mach/mach_types.h>

#include "NotificationPorts.h"
#include "PropertyShadows.h"
#include "Stream.h"
#include "protocol/dpa/MessageSet.h"
#include "protocol/dpa/PortRight.h"
#include "protocol/dpa/VMRegion.h"

namespace CMIO::DPA::Sample::Server {

class Device {
public:
    // The starting value of the process-wide GUID counter.
    static constexpr uint64_t kFirstGUID = 5120;
    static constexpr const char* kRegistryPath = "IOService:/IOResources/IOVideoSampleDevice";

    Device();
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    uint64_t GetDeviceGUID() const { return mGUID; }
    const std::string& GetRegistryPath() const { return mRegistryPath; }

    // Every operation throws CAException on failure.
    void GetProperties(mach_port_t client, PortRight notificationPort, uint64_t time,
                       const PropertyAddress& address, VMRegion& out);
    // The qualifier is passed on only to stream-owned properties.
    void GetPropertyState(const PropertyAddress& address, Bytes qualifier, VMRegion& out);
    void SetPropertyState(mach_port_t client, bool sendChangedNotifications,
                          const PropertyAddress& address, Bytes qualifier, Bytes data);
    void GetControlList(VMRegion& out);
    void GetControls(mach_port_t client, PortRight notificationPort, uint64_t time, VMRegion& out);
    uint32_t SetControl(mach_port_t client, uint32_t controlID, uint32_t value);
    // A start notifies property listeners only when it is the first running stream on the device.
    void StartStream(mach_port_t client, PortRight framePort, uint32_t scope, uint32_t element);
    void StopStream(mach_port_t client, uint32_t scope, uint32_t element);
    // Drops the client's notification ports and releases any master or exclusive-access claim it
    // holds.
    void ClientDied(mach_port_t client);
    // Writes at most `response.size()` bytes; answers how many.
    uint32_t RS422Command(Bytes command, std::span<uint8_t> response);

    void StartDeckThreads(mach_port_t client, uint32_t scope, uint32_t element);
    void StopDeckThreads(mach_port_t client, uint32_t scope, uint32_t element);
    void DeckPlay(mach_port_t client, uint32_t scope, uint32_t element);
    void DeckStop(mach_port_t client, uint32_t scope, uint32_t element);
    void DeckJog(mach_port_t client, uint32_t scope, uint32_t element, int32_t speed);
    void DeckCueTo(mach_port_t client, uint32_t scope, uint32_t element, double timecode,
                   bool playOnCue);

private:
    // Host times of a control's last value change and last range change, compared with the
    // caller's time in GetControls.
    struct ControlShadow {
        uint64_t valueTime;
        uint64_t rangeTime;
    };

    Stream& FindStream(uint32_t scope, uint32_t element);
    bool AnyStreamRunning() const;
    void Changed(uint32_t selector, uint32_t scope = kScopeGlobal);
    void CheckMaster(mach_port_t client) const;
    Deck& MasteredDeck(mach_port_t client, uint32_t scope, uint32_t element);
    void GetDevicePropertyState(const PropertyAddress& address, VMRegion& out);
    // Answers whether the property-states-changed notification is due.
    bool SetDevicePropertyState(mach_port_t client, const PropertyAddress& address, Bytes data);
    void SendPropertyStatesChangedMessage();

    const uint64_t mGUID;
    std::string mRegistryPath;
    mutable std::mutex mStateMutex;  // "CMIO::DPA::Sample::Device state mutex"
    // Keyed by element number; FindStream maps element 0 to Stream::kElement.
    std::map<uint32_t, std::unique_ptr<Stream>> mInputStreams;
    std::map<uint32_t, std::unique_ptr<Stream>> mOutputStreams;
    PropertyShadows mShadows;
    // Answered as -1 by GetPropertyState; no handler here writes it.
    int32_t mHogMode = -1;
    // -1 means no master; any other value limits writes, control sets and deck commands to
    // mMasterClient.
    int32_t mDeviceMaster = -1;
    mach_port_t mMasterClient = 0;
    bool mExcludeNonDALAccess = false;
    // Set only while exclusive access is on, so the claim can be dropped when this client dies.
    mach_port_t mExcludeNonDALAccessClient = 0;
    bool mClientSyncDiscontinuity = false;
    // Holds the controls that exist: an ID missing here is unsupported.
    std::map<uint32_t, ControlShadow> mControlShadows;
    // Ports for property-states-changed messages, registered through GetProperties.
    NotificationPorts mPropertyNotifiers;
    // Ports for control-states-changed messages, registered through GetControls.
    NotificationPorts mControlNotifiers;
};

}  // namespace CMIO::DPA::Sample::Server
