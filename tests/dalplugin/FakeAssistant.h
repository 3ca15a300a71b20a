// A stand-in assistant served by the test process itself: it checks in under the service name
// and answers the message set with configurable device states, stream configuration and
// formats, recording what the plug-in asks it to set or start.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <mach/mach.h>

#include "protocol/dpa/AssistantInterface.h"
#include "protocol/dpa/PropertyData.h"

namespace dalplugin_test {

using namespace CMIO::DPA::Sample;
using Server::Bytes;

class FakeAssistant : public Server::AssistantInterface {
public:
    FakeAssistant();
    ~FakeAssistant() override;

    // Configuration (set before the plug-in asks).
    std::vector<uint64_t> guids{5120};
    std::vector<uint32_t> streamConfiguration{1, 1};
    std::vector<FrameFormat> formats{{0, kCodecYUVS, 640, 480}, {4, kCodecYUVS, 1280, 720}};
    uint8_t excludeNonDALAccess = 0;

    struct SetRecord {
        PropertyAddress address;
        std::vector<uint8_t> data;
    };
    std::vector<SetRecord> Sets();
    int Connects() const { return mConnects.load(); }
    // Sends the device-states-changed notification to every registered port.
    void NotifyDeviceStates();
    // While stalled, requests are left unread, as by a service that was stopped. Returns once
    // no request is being taken.
    void Stall(bool stalled);

    int32_t Connect(mach_port_t service, int32_t pid, mach_port_t& clientPort) override;
    int32_t Disconnect(mach_port_t client) override;
    int32_t GetDeviceStates(mach_port_t client, PortRight& notificationPort,
                            VMRegion& deviceStates) override;
    int32_t GetProperties(mach_port_t client, PortRight& notificationPort, uint64_t guid,
                          uint64_t time, const PropertyAddress& address,
                          VMRegion& addresses) override;
    int32_t SetPropertyState(mach_port_t client, uint64_t guid, uint32_t sendChangedNotifications,
                             const PropertyAddress& address, Bytes qualifier, Bytes data) override;
    int32_t GetPropertyState(mach_port_t client, uint64_t guid, const PropertyAddress& address,
                             Bytes qualifier, VMRegion& data) override;
    int32_t GetControls(mach_port_t client, PortRight& notificationPort, uint64_t guid,
                        uint64_t time, VMRegion& controlChanges) override;
    int32_t SetControl(mach_port_t, uint64_t, uint32_t, uint32_t, uint32_t&) override { return 0; }
    int32_t ProcessRS422Command(mach_port_t, uint64_t, Bytes, uint32_t, VMRegion&,
                                uint32_t&) override {
        return 0;
    }
    int32_t StartStream(mach_port_t client, uint64_t guid, PortRight& framePort, uint32_t scope,
                        uint32_t element) override;
    int32_t StopStream(mach_port_t, uint64_t, uint32_t, uint32_t) override { return 0; }
    int32_t GetControlList(mach_port_t, uint64_t, VMRegion&) override { return 0; }
    int32_t StartDeckThreads(mach_port_t, uint64_t, uint32_t, uint32_t) override { return 0; }
    int32_t StopDeckThreads(mach_port_t, uint64_t, uint32_t, uint32_t) override { return 0; }
    int32_t DeckPlay(mach_port_t, uint64_t, uint32_t, uint32_t) override { return 0; }
    int32_t DeckStop(mach_port_t, uint64_t, uint32_t, uint32_t) override { return 0; }
    int32_t DeckJog(mach_port_t, uint64_t, uint32_t, uint32_t, int32_t) override { return 0; }
    int32_t DeckCueTo(mach_port_t, uint64_t, uint32_t, uint32_t, double, uint32_t) override {
        return 0;
    }

private:
    void Serve();

    mach_port_t mPortSet = MACH_PORT_NULL;
    mach_port_t mService = MACH_PORT_NULL;
    std::mutex mLock;
    std::vector<SetRecord> mSets;
    std::vector<PortRight> mDeviceNotifications;
    std::vector<PortRight> mKeptPorts;
    std::atomic<int> mConnects{0};
    std::atomic<bool> mStop{false};
    std::atomic<bool> mStalled{false};
    std::mutex mServing;  // held while a request is taken and answered
    std::thread mThread;
};

}  // namespace dalplugin_test
