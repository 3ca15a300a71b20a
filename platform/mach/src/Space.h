// The process's port name space: every name and the rights it denotes, behind one mutex.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include <mach/mach_types.h>

#include "SharedFd.h"

namespace tovra::mach {

class Port;
class PortSet;

struct Entry {
    std::shared_ptr<Port> receive;
    std::shared_ptr<PortSet> set;
    SharedFd send;  // a send right (a dead name once its port is gone)
    mach_port_urefs_t sendRefs = 0;
    ino_t sendInode = 0;
    SharedFd sendOnce;  // a send-once right always has a name of its own

    bool Empty() const { return !receive && !set && !send && !sendOnce; }
};

class Space {
public:
    // The process-wide space; never destroyed, so threads ending late may still use it.
    static Space& Get();

    std::mutex& Mutex() { return mutex_; }

    // Everything below: caller holds Mutex().
    Entry* Find(mach_port_name_t name);
    mach_port_name_t NewName();
    Entry& Create(mach_port_name_t name) { return names_[name]; }
    // Drops the entry if it holds no right any more.
    void Tidy(mach_port_name_t name);

    // Installs a received send right: a second copy of a connection already named joins that
    // name as one more user reference.
    mach_port_name_t InstallSend(UniqueFd fd);
    mach_port_name_t InstallSendOnce(UniqueFd fd);
    // Releases send references; the right goes with its last one.
    void ReleaseSend(mach_port_name_t name, Entry& e, mach_port_urefs_t count);
    void ReleaseSendOnce(mach_port_name_t name, Entry& e);
    // Releases the receive right or port set under NAME.
    void ReleaseReceive(mach_port_name_t name, Entry& e);
    void ReleaseSet(mach_port_name_t name, Entry& e);

    // In a child after fork: the child starts with no rights, as a new task does.
    void ForgetAllInChild();

private:
    Space();

    std::mutex mutex_;
    std::unordered_map<mach_port_name_t, Entry> names_;
    std::unordered_map<ino_t, mach_port_name_t> sendByInode_;
    uint32_t nextIndex_ = 0x10;
};

}  // namespace tovra::mach
