/*
 * Keeps send-once notification rights by client in a multimap under one mutex: Register prunes
 * dead rights and keeps the bounds, SendAll empties the map and sends outside the lock, and
 * DropClient releases one client's rights.
 */
#include "NotificationPorts.h"

#include "Diagnostics.h"
#include "protocol/dpa/StatesChanged.h"

namespace CMIO::DPA::Sample::Server {

kern_return_t NotificationPorts::Register(mach_port_t client, PortRight port) {
    if (!port) return KERN_SUCCESS;
    std::lock_guard lock(mMutex);
    // Pruned first so dead registrations count against neither bound.
    DropDeadPorts();
    if (mPorts.count(client) >= kMaxPerClient) {
        // find returns the first of equal keys, and a multimap keeps equal keys in insertion
        // order, so this is the client's oldest registration.
        const auto oldest = mPorts.find(client);
        Send(oldest->second);
        mPorts.erase(oldest);
    }
    if (mPorts.size() >= kMaxInAll) return KERN_RESOURCE_SHORTAGE;
    mPorts.emplace(client, std::move(port));
    return KERN_SUCCESS;
}

void NotificationPorts::DropDeadPorts() {
    std::erase_if(mPorts, [](const auto& entry) {
        mach_port_type_t type = 0;
        return mach_port_type(mach_task_self(), entry.second.Get(), &type) != KERN_SUCCESS ||
               (type & MACH_PORT_TYPE_DEAD_NAME);
    });
}

void NotificationPorts::SendAll() {
    std::multimap<mach_port_t, PortRight> ports;
    {
        std::lock_guard lock(mMutex);
        // Swapped out under the lock and sent after it, so registrations made during the sends
        // wait for the next round.
        ports.swap(mPorts);
    }
    for (auto& [client, port] : ports)
        Send(port);
}

void NotificationPorts::Send(PortRight& port) const {
    const mach_port_t name = port.Release();  // the send consumes the send-once right
    const kern_return_t kr = SendStatesChanged(name, mId);
    if (kr != KERN_SUCCESS) Log(kLogEvent, mFailureLog, int(name), unsigned(kr));
}

void NotificationPorts::DropClient(mach_port_t client) {
    std::lock_guard lock(mMutex);
    mPorts.erase(client);
}

size_t NotificationPorts::Count() const {
    std::lock_guard lock(mMutex);
    return mPorts.size();
}

}  // namespace CMIO::DPA::Sample::Server
