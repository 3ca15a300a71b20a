// Port right calls on the process's name space.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <mach/notify.h>
#include <mach/port.h>
#include <mach/port_fd.h>

#include "Port.h"
#include "PortSet.h"
#include "Space.h"

using tovra::mach::Entry;
using tovra::mach::Port;
using tovra::mach::PortSet;
using tovra::mach::RightKind;
using tovra::mach::Space;
using tovra::mach::UniqueFd;

namespace {

// Socket buffer of a send right. It bounds how many messages wait for a receiver that does not
// read (about a dozen small ones), like a port's queue limit, and admits the largest message
// (the kernel doubles the value asked for).
constexpr int kSendBuffer = (kTovraMaxInlineMessage + 64) / 2;

kern_return_t AllocateReceive(Space& s, mach_port_name_t* name) {
    const mach_port_name_t n = s.NewName();
    auto port = std::make_shared<Port>(n);
    // When the port cannot be set up, nothing is entered in the space and *name is left unchanged.
    if (!port->Ok()) return KERN_RESOURCE_SHORTAGE;
    s.Create(n).receive = std::move(port);
    *name = n;
    return KERN_SUCCESS;
}

kern_return_t AllocateSet(Space& s, mach_port_name_t* name) {
    auto set = std::make_shared<PortSet>();
    // The set is checked before a name is drawn, so a failed set takes no name.
    if (!set->Ok()) return KERN_RESOURCE_SHORTAGE;
    const mach_port_name_t n = s.NewName();
    s.Create(n).set = std::move(set);
    *name = n;
    return KERN_SUCCESS;
}

}  // namespace

kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right,
                                 mach_port_name_t* name) {
    // Only the calling process's own space is served; any other task is rejected.
    if (task != mach_task_self() || !name) return KERN_INVALID_ARGUMENT;
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    if (right == MACH_PORT_RIGHT_RECEIVE) return AllocateReceive(s, name);
    if (right == MACH_PORT_RIGHT_PORT_SET) return AllocateSet(s, name);
    return KERN_INVALID_VALUE;
}

kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t poly_poly) {
    if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
    // The right must be inserted under its own name: name and poly have to be equal.
    if (!MACH_PORT_VALID(name) || name != poly) return KERN_INVALID_VALUE;
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    Entry* e = s.Find(name);
    if (!e) return KERN_INVALID_NAME;
    // MAKE_SEND with an existing send right only adds a reference. Otherwise a new connection to
    // the receive right becomes the send right, starting with one reference. The receiver's end
    // reported through receiverEnd is not used here.
    if (poly_poly == MACH_MSG_TYPE_MAKE_SEND) {
        if (!e->receive) return KERN_INVALID_RIGHT;
        if (e->send) {
            ++e->sendRefs;
            return KERN_SUCCESS;
        }
        int receiverEnd = -1;
        UniqueFd fd = e->receive->Make(RightKind::Send, receiverEnd);
        if (!fd) return KERN_RESOURCE_SHORTAGE;
        e->send = tovra::mach::MakeShared(std::move(fd));
        e->sendRefs = 1;
        return KERN_SUCCESS;
    }
    if (poly_poly == MACH_MSG_TYPE_COPY_SEND) {
        if (!e->send) return KERN_INVALID_RIGHT;
        ++e->sendRefs;
        return KERN_SUCCESS;
    }
    // MOVE_SEND into the same name changes nothing; it only checks that a send right is present.
    if (poly_poly == MACH_MSG_TYPE_MOVE_SEND) return e->send ? KERN_SUCCESS : KERN_INVALID_RIGHT;
    return KERN_INVALID_VALUE;
}

kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta) {
    if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    Entry* e = s.Find(name);
    if (!e) return KERN_INVALID_NAME;
    switch (right) {
        case MACH_PORT_RIGHT_RECEIVE:
            if (!e->receive) return KERN_INVALID_RIGHT;
            // Receive, set and send-once rights hold a single reference each. Only 0 (no change)
            // and -1 (release the right) are accepted.
            if (delta < -1 || delta > 0) return KERN_INVALID_VALUE;
            if (delta == -1) s.ReleaseReceive(name, *e);
            return KERN_SUCCESS;
        case MACH_PORT_RIGHT_PORT_SET:
            if (!e->set) return KERN_INVALID_RIGHT;
            if (delta < -1 || delta > 0) return KERN_INVALID_VALUE;
            if (delta == -1) s.ReleaseSet(name, *e);
            return KERN_SUCCESS;
        case MACH_PORT_RIGHT_SEND_ONCE:
            if (!e->sendOnce) return KERN_INVALID_RIGHT;
            if (delta < -1 || delta > 0) return KERN_INVALID_VALUE;
            if (delta == -1) s.ReleaseSendOnce(name, *e);
            return KERN_SUCCESS;
        case MACH_PORT_RIGHT_SEND:
        // A dead name shares the send-right path: in this space a dead name is a send right whose
        // port died, as mach_port_type reports it.
        case MACH_PORT_RIGHT_DEAD_NAME:
            if (!e->send) return KERN_INVALID_RIGHT;
            // Dropping more references than are held fails and changes nothing. The value is
            // widened to int64 before negating, so the most negative delta cannot overflow. For
            // example, with 3 references, delta -4 is rejected and delta -3 releases all 3.
            if (delta < 0 &&
                static_cast<mach_port_urefs_t>(-static_cast<int64_t>(delta)) > e->sendRefs)
                return KERN_INVALID_VALUE;
            if (delta > 0) {
                e->sendRefs += static_cast<mach_port_urefs_t>(delta);
            } else if (delta < 0) {
                s.ReleaseSend(name, *e,
                              static_cast<mach_port_urefs_t>(-static_cast<int64_t>(delta)));
            }
            return KERN_SUCCESS;
        default:
            return KERN_INVALID_VALUE;
    }
}

namespace {

// The receiving end of the right's connection is closed: its port died.
bool PortGone(const tovra::mach::SharedFd& fd) {
    // A zero-time poll only samples the state. A closed peer shows as POLLHUP or POLLERR, and a
    // descriptor that is not open shows as POLLNVAL. A failing poll also counts as gone.
    pollfd p{fd->get(), POLLOUT, 0};
    return poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace

kern_return_t mach_port_type(ipc_space_t task, mach_port_name_t name, mach_port_type_t* ptype) {
    if (task != mach_task_self() || !ptype) return KERN_INVALID_ARGUMENT;
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    const Entry* e = s.Find(name);
    if (!e) return KERN_INVALID_NAME;
    mach_port_type_t type = 0;
    if (e->receive) type |= MACH_PORT_TYPE_RECEIVE;
    if (e->set) type |= MACH_PORT_TYPE_PORT_SET;
    // A send right whose port died is reported as a dead name instead of a send right.
    if (e->send) type |= PortGone(e->send) ? MACH_PORT_TYPE_DEAD_NAME : MACH_PORT_TYPE_SEND;
    if (e->sendOnce)
        type |= PortGone(e->sendOnce) ? MACH_PORT_TYPE_DEAD_NAME : MACH_PORT_TYPE_SEND_ONCE;
    *ptype = type;
    return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name) {
    if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
    // Null and dead names succeed without touching the space.
    if (!MACH_PORT_VALID(name)) return KERN_SUCCESS;
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    Entry* e = s.Find(name);
    if (!e) return KERN_INVALID_NAME;
    // When an entry holds both a send and a send-once right, the send right loses one reference
    // and the send-once right is left alone.
    if (e->send) {
        s.ReleaseSend(name, *e, 1);
        return KERN_SUCCESS;
    }
    if (e->sendOnce) {
        s.ReleaseSendOnce(name, *e);
        return KERN_SUCCESS;
    }
    return KERN_INVALID_RIGHT;
}

kern_return_t mach_port_destroy(ipc_space_t task, mach_port_name_t name) {
    if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    Entry* e = s.Find(name);
    if (!e) return KERN_INVALID_NAME;
    // Copy the right handles first: each release may drop the entry itself.
    const bool hasReceive = e->receive != nullptr, hasSet = e->set != nullptr;
    // All send references go at once, in a single release.
    if (e->send) s.ReleaseSend(name, *e, e->sendRefs);
    if ((e = s.Find(name)) && e->sendOnce) s.ReleaseSendOnce(name, *e);
    if (hasReceive && (e = s.Find(name))) s.ReleaseReceive(name, *e);
    if (hasSet && (e = s.Find(name))) s.ReleaseSet(name, *e);
    return KERN_SUCCESS;
}

kern_return_t mach_port_move_member(ipc_space_t task, mach_port_name_t member,
                                    mach_port_name_t after) {
    if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    Entry* m = s.Find(member);
    if (!m) return KERN_INVALID_NAME;
    if (!m->receive) return KERN_INVALID_RIGHT;
    std::shared_ptr<PortSet> target;
    if (after != MACH_PORT_NULL) {
        Entry* a = s.Find(after);
        if (!a) return KERN_INVALID_NAME;
        if (!a->set) return KERN_INVALID_RIGHT;
        target = a->set;
    }
    Port& port = *m->receive;
    auto current = port.set.lock();
    // Removing a port that is in no set is an error; moving it into the set it is already in does
    // nothing.
    if (!target && !current) return KERN_NOT_IN_SET;
    if (current == target) return KERN_SUCCESS;
    if (current) current->Remove(member);
    // The link is cleared before adding, so a failed Add leaves the port in no set rather than
    // pointing at its old one.
    port.set.reset();
    if (target) {
        if (!target->Add(m->receive)) return KERN_RESOURCE_SHORTAGE;
        port.set = target;
    }
    return KERN_SUCCESS;
}

kern_return_t mach_port_request_notification(ipc_space_t task, mach_port_name_t name,
                                             mach_msg_id_t msgid, mach_port_mscount_t sync,
                                             mach_port_t notify, mach_msg_type_name_t notify_poly,
                                             mach_port_t* previous) {
    if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
    // Only no-senders notifications are supported.
    if (msgid != MACH_NOTIFY_NO_SENDERS) return KERN_INVALID_VALUE;
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    Entry* e = s.Find(name);
    if (!e) return KERN_INVALID_NAME;
    if (!e->receive) return KERN_INVALID_RIGHT;
    std::shared_ptr<Port> target;
    if (notify != MACH_PORT_NULL) {
        // The notification travels as a send-once right made from a receive right held in this
        // space under the name notify.
        if (notify_poly != MACH_MSG_TYPE_MAKE_SEND_ONCE) return KERN_INVALID_CAPABILITY;
        Entry* n = s.Find(notify);
        if (!n) return KERN_INVALID_NAME;
        if (!n->receive) return KERN_INVALID_CAPABILITY;
        target = n->receive;
    }
    // Set to null whether or not an earlier request existed.
    if (previous) *previous = MACH_PORT_NULL;
    // When notify is MACH_PORT_NULL, the target passed on is null.
    e->receive->RequestNoSenders(target, sync);
    return KERN_SUCCESS;
}

int tovra_mach_port_fd(mach_port_name_t name) {
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    Entry* e = s.Find(name);
    // A name holding both rights reports the receive right's descriptor.
    if (e && e->receive) return e->receive->PollFd();
    if (e && e->set) return e->set->PollFd();
    return -1;
}

kern_return_t tovra_mach_receive_from_listener(int listen_fd, mach_port_name_t* name) {
    // Ownership of listen_fd is taken at once, so the descriptor is closed on every failure path,
    // including a null name.
    UniqueFd listener(listen_fd);
    if (!name || !listener) return KERN_INVALID_ARGUMENT;
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    mach_port_name_t n = MACH_PORT_NULL;
    if (kern_return_t kr = AllocateReceive(s, &n); kr != KERN_SUCCESS) return kr;
    Entry* e = s.Find(n);
    // When the listener cannot be added, the freshly allocated receive right is released again, so
    // no name is left behind.
    if (!e->receive->AddListener(std::move(listener))) {
        s.ReleaseReceive(n, *e);
        return KERN_INVALID_ARGUMENT;
    }
    *name = n;
    return KERN_SUCCESS;
}

kern_return_t tovra_mach_send_from_fd(int fd, mach_port_name_t* name) {
    // As with the listener, the descriptor is owned from here on, so it is closed if the arguments
    // are rejected.
    UniqueFd right(fd);
    if (!name || !right) return KERN_INVALID_ARGUMENT;
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    *name = s.InstallSend(std::move(right));
    return KERN_SUCCESS;
}

int tovra_mach_send_backlog(mach_port_name_t name) {
    Space& s = Space::Get();
    std::lock_guard lock(s.Mutex());
    const Entry* e = s.Find(name);
    if (!e || !e->send) return -1;
    int queued = -1;
    // SIOCOUTQ gives the bytes still queued in the send socket. The result is -1 when there is no
    // send right or the query fails.
    return ioctl(e->send->get(), SIOCOUTQ, &queued) == 0 ? queued : -1;
}

void tovra_mach_prepare_send_socket(int fd) {
    // Meant for a socket before it serves as a send right. A failing setsockopt is ignored and
    // leaves the socket's default buffer.
    int size = kSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}
