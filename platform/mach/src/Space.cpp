#include "Space.h"

#include <new>

#include "ForkGuard.h"
#include "Port.h"
#include "PortSet.h"

namespace tovra::mach {

Space& Space::Get() {
    static Space* space = new Space;
    InstallForkGuard();
    return *space;
}

Space::Space() = default;

Entry* Space::Find(mach_port_name_t name) {
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : &it->second;
}

mach_port_name_t Space::NewName() {
    // Names look like Mach's (index << 8 | generation); the index wraps after 2^24 names and
    // skips the ones still in use and the fixed names below 0x1000.
    for (;;) {
        mach_port_name_t name = (nextIndex_ << 8) | 0x03;
        nextIndex_ = (nextIndex_ + 1) & 0xffffff;
        if (nextIndex_ < 0x10) nextIndex_ = 0x10;
        if (!names_.count(name)) return name;
    }
}

void Space::Tidy(mach_port_name_t name) {
    auto it = names_.find(name);
    if (it != names_.end() && it->second.Empty()) names_.erase(it);
}

mach_port_name_t Space::InstallSend(UniqueFd fd) {
    const ino_t ino = InodeOf(fd.get());
    if (auto it = sendByInode_.find(ino); ino && it != sendByInode_.end()) {
        if (Entry* e = Find(it->second); e && e->send) {
            ++e->sendRefs;
            return it->second;  // FD closes here: the name already holds this connection
        }
    }
    const mach_port_name_t name = NewName();
    Entry& e = Create(name);
    e.send = MakeShared(std::move(fd));
    e.sendRefs = 1;
    e.sendInode = ino;
    if (ino) sendByInode_[ino] = name;
    return name;
}

mach_port_name_t Space::InstallSendOnce(UniqueFd fd) {
    const mach_port_name_t name = NewName();
    Create(name).sendOnce = MakeShared(std::move(fd));
    return name;
}

void Space::ReleaseSend(mach_port_name_t name, Entry& e, mach_port_urefs_t count) {
    if (count < e.sendRefs) {
        e.sendRefs -= count;
        return;
    }
    if (e.sendInode) sendByInode_.erase(e.sendInode);
    e.send.reset();
    e.sendRefs = 0;
    e.sendInode = 0;
    Tidy(name);
}

void Space::ReleaseSendOnce(mach_port_name_t name, Entry& e) {
    e.sendOnce.reset();
    Tidy(name);
}

void Space::ReleaseReceive(mach_port_name_t name, Entry& e) {
    e.receive->Kill();
    e.receive.reset();
    Tidy(name);
}

void Space::ReleaseSet(mach_port_name_t name, Entry& e) {
    e.set->Kill();
    e.set.reset();
    Tidy(name);
}

void Space::ForgetAllInChild() {
    // The epoll sets and eventfds are shared with the parent: only close this process's
    // descriptors, never change those objects.
    for (auto& [name, e] : names_) {
        if (e.receive) e.receive->AbandonInChild();
        if (e.set) e.set->AbandonInChild();
    }
    names_.clear();
    sendByInode_.clear();
}

}  // namespace tovra::mach
