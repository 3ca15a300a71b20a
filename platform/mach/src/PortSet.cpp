/*
 * Groups ports for a single wait: each member's epoll descriptor joins the set's epoll under its
 * port name, and ReadyMember maps a ready event back to that member and pumps it. Members are held
 * weakly, so a destroyed port stops being found.
 */
#include "PortSet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include "Port.h"

namespace tovra::mach {

namespace {
// With all 64 bits set, this tag cannot equal any 32-bit port name stored in data.u64.
constexpr uint64_t kWakeTag = ~uint64_t{0};
}

PortSet::PortSet()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!Ok()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
}

bool PortSet::Add(const std::shared_ptr<Port>& port) {
    if (dead_) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = port->name();
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, port->PollFd(), &ev) != 0) return false;
    members_[port->name()] = port;
    return true;
}

void PortSet::Remove(mach_port_name_t member) {
    auto it = members_.find(member);
    if (it == members_.end()) return;
    if (auto p = it->second.lock()) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, p->PollFd(), nullptr);
    members_.erase(it);
}

std::shared_ptr<Port> PortSet::ReadyMember() {
    if (dead_) return nullptr;
    epoll_event evs[16];
    // Runs up to eight non-blocking rounds; a member whose epoll fd is readable but whose Pump
    // queues nothing is passed over.
    for (int round = 0; round < 8; ++round) {
        int n = epoll_wait(epoll_.get(), evs, 16, 0);
        if (n <= 0) return nullptr;
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.u64 == kWakeTag) continue;
            auto it = members_.find(static_cast<mach_port_name_t>(evs[i].data.u64));
            if (it == members_.end()) continue;
            auto port = it->second.lock();
            if (port && port->Pump()) return port;
        }
    }
    return nullptr;
}

void PortSet::Kill() {
    if (dead_) return;
    dead_ = true;
    for (auto& [name, weak] : members_) {
        if (auto p = weak.lock()) {
            epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, p->PollFd(), nullptr);
            p->set.reset();
        }
    }
    members_.clear();
    // The counter is never read back, so the set's epoll stays readable and every later wait on it
    // returns at once.
    uint64_t v = 1;
    (void)!write(wake_.get(), &v, sizeof(v));
}

void PortSet::AbandonInChild() {
    dead_ = true;
    members_.clear();
    epoll_.reset();
    wake_.reset();
}

}  // namespace tovra::mach
