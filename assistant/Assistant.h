// The assistant process's one object: the port set every request and no-senders notification
// arrives on, the client registry, the device list and its change notifications. It answers
// Connect, Disconnect and GetDeviceStates itself and forwards every other request to the device
// the request names. All of it runs on the service thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <mach/mach_types.h>

#include "Device.h"
#include "NotificationPorts.h"
#include "ProgramBundle.h"
#include "protocol/dpa/AssistantInterface.h"

namespace CMIO::DPA::Sample::Server {

class Assistant : public AssistantInterface {
public:
    // Created on first use, never destroyed (the process exits instead). Throws CAException.
    static Assistant& Instance();

    mach_port_t GetPortSet() const { return mPortSet; }
    // The service port: never released as if it were a client.
    void SetServicePort(mach_port_t port) { mServicePort = port; }

    // A client's death (no-senders notification or Disconnect). When it was the last client
    // the devices are destroyed and the process is to end.
    void ClientDied(mach_port_t client);
    // Ends the process with status 0 once the last client is gone, after sending `reply` (the
    // answer to the request that ended it, if any).
    void ExitIfNoClientLeft(mach_msg_header_t* reply);
    // Sends the answer of a Connect that succeeded; the client counts only once it went out.
    // Leaves `reply` empty for the service loop.
    void AnswerConnect(mach_msg_header_t* reply);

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
    int32_t SetControl(mach_port_t client, uint64_t guid, uint32_t controlID, uint32_t value,
                       uint32_t& newValue) override;
    int32_t ProcessRS422Command(mach_port_t client, uint64_t guid, Bytes command,
                                uint32_t requestedResponseLength, VMRegion& response,
                                uint32_t& actualResponseLength) override;
    int32_t StartStream(mach_port_t client, uint64_t guid, PortRight& framePort, uint32_t scope,
                        uint32_t element) override;
    int32_t StopStream(mach_port_t client, uint64_t guid, uint32_t scope,
                       uint32_t element) override;
    int32_t GetControlList(mach_port_t client, uint64_t guid, VMRegion& xmlData) override;
    int32_t StartDeckThreads(mach_port_t client, uint64_t guid, uint32_t scope,
                             uint32_t element) override;
    int32_t StopDeckThreads(mach_port_t client, uint64_t guid, uint32_t scope,
                            uint32_t element) override;
    int32_t DeckPlay(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element) override;
    int32_t DeckStop(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element) override;
    int32_t DeckJog(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element,
                    int32_t speed) override;
    int32_t DeckCueTo(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element,
                      double requestedTimecode, uint32_t playOnCue) override;
    int32_t StatusOf(std::exception_ptr e) noexcept override;

    // Largest RS-422 response the assistant allocates.
    static constexpr uint32_t kMaxRS422Response = 64 * 1024;
    static constexpr mach_msg_timeout_t kFinalReplyTimeoutMs = 100;
    // Each client holds descriptors, registrations and, streaming, a thread of the process.
    static constexpr size_t kMaxClients = 32;

private:
    using StreamSpecifier = std::tuple<Device*, uint32_t, uint32_t>;  // device, scope, element
    struct ClientInfo {
        int32_t pid = 0;
        std::set<StreamSpecifier> streams;
    };
    struct PendingClient {
        mach_port_t port = MACH_PORT_NULL;
        int32_t pid = 0;
    };

    Assistant();
    void UpdateDeviceStates();
    Device* FindDevice(uint64_t guid) const;
    // Runs `op` on the device named by `guid` under the state mutex; answers its status.
    template <typename Op>
    int32_t Forward(uint64_t guid, Op&& op);
    int32_t FailConnect(const char* step, kern_return_t kr, mach_port_t port);
    // Throws 'nope' when a notification port comes from a port that is not a client's.
    void RequireClientFor(mach_port_t client, const PortRight& notificationPort) const;

    std::mutex mStateMutex;  // "SampleAssistant state mutex"
    ProgramBundle mBundle;
    mach_port_t mPortSet = MACH_PORT_NULL;
    mach_port_t mServicePort = MACH_PORT_NULL;
    std::vector<std::unique_ptr<Device>> mDevices;
    std::map<mach_port_t, ClientInfo> mClients;
    PendingClient mPendingClient;  // made by Connect, not yet answered
    NotificationPorts mDeviceStateNotifiers;
    bool mExitPending = false;
};

// The demultiplexer of the service loop: the message set, then no-senders notifications.
boolean_t MessagesAndNotifications(mach_msg_header_t* request, mach_msg_header_t* reply);

}  // namespace CMIO::DPA::Sample::Server
