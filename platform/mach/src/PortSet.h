// A port set: an epoll set over the members' own epoll descriptors, so one wait covers them all.
#pragma once

#include <map>
#include <memory>

#include <mach/mach_types.h>

#include "SharedFd.h"

namespace tovra::mach {

class Port;

class PortSet {
public:
    PortSet();
    PortSet(const PortSet&) = delete;
    PortSet& operator=(const PortSet&) = delete;

    bool Ok() const { return epoll_ && wake_; }
    int PollFd() const { return epoll_.get(); }

    // Under the space mutex.
    bool Dead() const { return dead_; }
    bool Add(const std::shared_ptr<Port>& port);
    void Remove(mach_port_name_t member);
    // Pumps the ready members; returns one with a queued message, or null.
    std::shared_ptr<Port> ReadyMember();
    // The set is released: members leave it and waiting receivers wake.
    void Kill();
    // In a child after fork: closes this process's copies of the descriptors and nothing else.
    void AbandonInChild();

private:
    UniqueFd epoll_;
    UniqueFd wake_;
    std::map<mach_port_name_t, std::weak_ptr<Port>> members_;
    bool dead_ = false;
};

}  // namespace tovra::mach
