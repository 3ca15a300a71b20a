// Registrations of notification ports (send-once rights) by client: each is good for one
// notification, sent to all in registration order, after which all are dropped. Bounded per
// client and in all; a registration whose port died is released before counting.
//
// A released send-once right tells its port that the assistant died, so a client over its bound
// is not refused: its oldest registration is used up by sending it the notification (which only
// makes the client ask again).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>

#include <mach/mach_types.h>

#include "protocol/dpa/MessageSet.h"
#include "protocol/dpa/PortRight.h"

namespace CMIO::DPA::Sample::Server {

class NotificationPorts {
public:
    // A plug-in holds one registration at a time; a few more leave room for a slow one.
    static constexpr size_t kMaxPerClient = 4;
    static constexpr size_t kMaxInAll = 128;

    // Ports registered here get notification `id`; `failureLog` formats the port name and the
    // error of a failed send.
    NotificationPorts(NotificationId id, const char* failureLog)
        : mId(id), mFailureLog(failureLog) {}

    // KERN_RESOURCE_SHORTAGE when the bound in all is reached; the port is released then.
    kern_return_t Register(mach_port_t client, PortRight port);
    // Sends the notification to every registered port, then drops them all.
    void SendAll();
    // Releases the ports `client` registered.
    void DropClient(mach_port_t client);
    size_t Count() const;

private:
    void DropDeadPorts();
    void Send(PortRight& port) const;

    const NotificationId mId;
    const char* mFailureLog;
    mutable std::mutex mMutex;
    // Registration order within a client; clients in port-name order.
    std::multimap<mach_port_t, PortRight> mPorts;
};

}  // namespace CMIO::DPA::Sample::Server
