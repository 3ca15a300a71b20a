// An assistant for protocol tests: records what each operation received and answers canned
// data, so that every field can be checked on both sides of the message set.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/dpa/AssistantInterface.h"

namespace tovra_test {

using namespace CMIO::DPA::Sample;
using namespace CMIO::DPA::Sample::Server;

inline constexpr uint64_t kGuid = 5120;
inline constexpr mach_port_t kFakeConnectedPort = 0x0bad0a05;
inline constexpr const char* kRegistryPath = "IOService:/IOResources/IOVideoSampleDevice";
inline constexpr const char* kControlListXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array/>\n</plist>\n";

// An exception that carries a status, as the assistant's operations throw them.
struct StatusException {
    int32_t status;
};

struct RecordedCall {
    mach_msg_id_t id = 0;
    mach_port_t client = MACH_PORT_NULL;
    int32_t pid = 0;
    uint64_t guid = 0;
    uint64_t time = 0;
    uint32_t scope = 0, element = 0;
    PropertyAddress address{};
    uint32_t flag = 0;  // send-notifications, control value, play-on-cue
    uint32_t controlID = 0;
    uint32_t requestedLength = 0;
    int32_t speed = 0;
    double timecode = 0;
    bool hadPort = false;
    std::vector<uint8_t> qualifier{};
    std::vector<uint8_t> data{};
    std::vector<uint8_t> command{};
};

class FakeAssistant : public AssistantInterface {
public:
    // With a port set, Connect creates a real client port and moves it into the set, so that
    // one server loop receives on all; without one it answers kFakeConnectedPort.
    explicit FakeAssistant(mach_port_t portSet = MACH_PORT_NULL) : portSet_(portSet) {}
    ~FakeAssistant() override;

    // Answered by every operation while nonzero; thrown as a StatusException when `throwIt`.
    void FailWith(int32_t status, bool throwIt = false);
    RecordedCall Last() const;
    size_t CallCount() const;
    // The receive right the latest Connect created.
    mach_port_t ConnectedClient() const;
    // Rights the client handed over (notification and frame ports), oldest first.
    std::vector<mach_port_t> TakeKeptPorts();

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

private:
    // Records `call` and answers the configured failure (0 when none).
    int32_t Record(RecordedCall call);
    void Keep(PortRight& right);
    int32_t Stream(mach_msg_id_t id, mach_port_t client, uint64_t guid, uint32_t scope,
                   uint32_t element);

    mutable std::mutex mutex_;
    mach_port_t portSet_;
    int32_t failure_ = 0;
    bool throw_ = false;
    RecordedCall last_;
    size_t count_ = 0;
    std::vector<PortRight> kept_;
    std::vector<mach_port_t> clients_;
};

// Fills `region` with a copy of `bytes` (vm_allocate'd); answers the kernel code.
kern_return_t CopyToRegion(const void* bytes, size_t size, VMRegion& region);

}  // namespace tovra_test
