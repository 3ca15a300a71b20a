// What the message server calls for each request: one operation per message of the set. The
// assistant object implements it. Every operation answers a status (0 on success); on a
// nonzero status the client gets the 36-byte error reply and the outputs are not sent.
#pragma once

#include <cstdint>
#include <exception>
#include <span>

#include <mach/message.h>

#include "MessageSet.h"
#include "PortRight.h"
#include "VMRegion.h"

namespace CMIO::DPA::Sample::Server {

using Bytes = std::span<const uint8_t>;

class AssistantInterface {
public:
    virtual ~AssistantInterface() = default;

    // `service` is the port the request arrived on. On success `clientPort` names a new
    // receive right; the reply carries a send right made from it.
    virtual int32_t Connect(mach_port_t service, int32_t pid, mach_port_t& clientPort) = 0;
    virtual int32_t Disconnect(mach_port_t client) = 0;

    // Rights given by the client (notification and frame ports) are handed over as owners:
    // move them out to keep them; whatever is left in them is released after the call.
    // Regions answered are sent out of line and released when the reply is sent.
    virtual int32_t GetDeviceStates(mach_port_t client, PortRight& notificationPort,
                                    VMRegion& deviceStates) = 0;
    virtual int32_t GetProperties(mach_port_t client, PortRight& notificationPort, uint64_t guid,
                                  uint64_t time, const PropertyAddress& address,
                                  VMRegion& addresses) = 0;
    virtual int32_t SetPropertyState(mach_port_t client, uint64_t guid,
                                     uint32_t sendChangedNotifications,
                                     const PropertyAddress& address, Bytes qualifier,
                                     Bytes data) = 0;
    virtual int32_t GetPropertyState(mach_port_t client, uint64_t guid,
                                     const PropertyAddress& address, Bytes qualifier,
                                     VMRegion& data) = 0;
    virtual int32_t GetControls(mach_port_t client, PortRight& notificationPort, uint64_t guid,
                                uint64_t time, VMRegion& controlChanges) = 0;
    virtual int32_t SetControl(mach_port_t client, uint64_t guid, uint32_t controlID,
                               uint32_t value, uint32_t& newValue) = 0;
    // `response` must be at least `actualResponseLength` bytes.
    virtual int32_t ProcessRS422Command(mach_port_t client, uint64_t guid, Bytes command,
                                        uint32_t requestedResponseLength, VMRegion& response,
                                        uint32_t& actualResponseLength) = 0;
    virtual int32_t StartStream(mach_port_t client, uint64_t guid, PortRight& framePort,
                                uint32_t scope, uint32_t element) = 0;
    virtual int32_t StopStream(mach_port_t client, uint64_t guid, uint32_t scope,
                               uint32_t element) = 0;
    virtual int32_t GetControlList(mach_port_t client, uint64_t guid, VMRegion& xmlData) = 0;
    virtual int32_t StartDeckThreads(mach_port_t client, uint64_t guid, uint32_t scope,
                                     uint32_t element) = 0;
    virtual int32_t StopDeckThreads(mach_port_t client, uint64_t guid, uint32_t scope,
                                    uint32_t element) = 0;
    virtual int32_t DeckPlay(mach_port_t client, uint64_t guid, uint32_t scope,
                             uint32_t element) = 0;
    virtual int32_t DeckStop(mach_port_t client, uint64_t guid, uint32_t scope,
                             uint32_t element) = 0;
    virtual int32_t DeckJog(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element,
                            int32_t speed) = 0;
    virtual int32_t DeckCueTo(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element,
                              double requestedTimecode, uint32_t playOnCue) = 0;

    // The status answered for an exception that escaped an operation. Override to read the
    // status an exception carries; the default answers -1.
    virtual int32_t StatusOf(std::exception_ptr) noexcept { return Status::kFailed; }
};

}  // namespace CMIO::DPA::Sample::Server
