// Registrations of notification ports (send-once rights) by client: each is good for one
// notification, sent to all in registration order, after which all are dropped.
#pragma once

#include <map>
#include <mutex>

#include <mach/mach_types.h>

#include "CMIODPASampleMessages.h"
#include "PortRight.h"

namespace CMIO::DPA::Sample::Server {

class NotificationPorts {
public:
    // `failureLog` formats the port name and the error of a failed send.
    explicit NotificationPorts(const char* failureLog) : mFailureLog(failureLog) {}

    void Register(mach_port_t client, PortRight port);
    // Sends notification `id` to every registered port, then drops them all.
    void SendAll(NotificationId id);
    // Releases the ports `client` registered.
    void DropClient(mach_port_t client);
    size_t Count() const;

private:
    const char* mFailureLog;
    mutable std::mutex mMutex;
    // Registration order within a client; clients in port-name order.
    std::multimap<mach_port_t, PortRight> mPorts;
};

}  // namespace CMIO::DPA::Sample::Server
