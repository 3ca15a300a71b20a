#include "NotificationPorts.h"

#include "Diagnostics.h"
#include "StatesChanged.h"

namespace CMIO::DPA::Sample::Server {

void NotificationPorts::Register(mach_port_t client, PortRight port) {
    if (!port) return;
    std::lock_guard lock(mMutex);
    mPorts.emplace(client, std::move(port));
}

void NotificationPorts::SendAll(NotificationId id) {
    std::multimap<mach_port_t, PortRight> ports;
    {
        std::lock_guard lock(mMutex);
        ports.swap(mPorts);
    }
    for (auto& [client, port] : ports) {
        const mach_port_t name = port.Release();  // the send consumes the send-once right
        const kern_return_t kr = SendStatesChanged(name, id);
        if (kr != KERN_SUCCESS) Log(kLogEvent, mFailureLog, int(name), unsigned(kr));
    }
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
