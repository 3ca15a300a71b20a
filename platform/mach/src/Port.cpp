/*
 * Implements a receive right over Unix sockets: each send or send-once right is a connection whose
 * receiving end the port watches, alongside an optional listener and an eventfd. Pump drains ready
 * sockets into the queue. Closing a connection updates the sender count and can raise send-once or
 * no-senders notifications. SyncWake keeps the eventfd readable exactly while a message waits or
 * the port is dead.
 */
#include "Port.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>

#include <mach/notify.h>
#include <mach/port_fd.h>

#include "PortSet.h"
#include "Wire.h"

namespace tovra::mach {

namespace {

// Collects the descriptors a packet carried; they close with the vector unless handed on.
std::vector<UniqueFd> TakeRights(msghdr& mh) {
    // Each carried descriptor is wrapped at once, so a dropped message closes them all; each
    // record holds its payload length divided by sizeof(int) descriptors.
    std::vector<UniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds.emplace_back(fd);
        }
    }
    return fds;
}

bool PeerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

}  // namespace

Port::Port(mach_port_name_t name)
    : name_(name),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The eventfd sits in the port's own epoll set, so PollFd turns readable when a message is
    // queued or the port dies, not only when a socket has data.
    if (Ok()) Watch(wake_.get());
}

void Port::Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
}

UniqueFd Port::Make(RightKind kind, int& receiverEnd) {
    int sv[2];
    // SEQPACKET keeps each sendmsg as one packet; a dead port makes no rights.
    if (dead_ || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {};
    UniqueFd mine(sv[0]), theirs(sv[1]);
    tovra_mach_prepare_send_socket(theirs.get());
    receiverEnd = mine.get();
    Watch(receiverEnd);
    connections_.emplace(receiverEnd, Connection{MakeShared(std::move(mine)), kind});
    // Only send rights count toward senders_ and the make-send count; a send-once connection ends
    // after its one packet.
    if (kind == RightKind::Send) {
        ++senders_;
        ++mscount_;
    }
    return theirs;
}

void Port::Unmake(int receiverEnd) {
    Close(receiverEnd, false);
}

bool Port::AddListener(UniqueFd listener) {
    if (dead_ || listener_ || !listener) return false;
    int flags = fcntl(listener.get(), F_GETFL);
    if (flags < 0 || fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
    listener_ = std::move(listener);
    Watch(listener_.get());
    return true;
}

bool Port::Pump() {
    if (dead_) return false;
    epoll_event evs[32];
    // Runs at most four non-blocking rounds of up to 32 events and stops once anything is queued;
    // epoll is level-triggered here, so unserved readiness shows up again on the next Pump.
    for (int round = 0; round < 4 && queue_.empty(); ++round) {
        int n = epoll_wait(epoll_.get(), evs, 32, 0);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == wake_.get()) continue;
            if (fd == listener_.get())
                AcceptAll();
            else
                ReadOne(fd);
        }
    }
    return !queue_.empty();
}

void Port::AcceptAll() {
    // Accepts at most 64 connections per call; the listener is non-blocking, so accept4 fails and
    // ends the loop once none is pending.
    for (int i = 0; i < 64; ++i) {
        UniqueFd c(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        // A peer of another user is refused: its connection closes when the loop moves on.
        if (!PeerIsSameUser(c.get())) continue;
        int fd = c.get();
        Watch(fd);
        connections_.emplace(fd, Connection{MakeShared(std::move(c)), RightKind::Send});
        ++senders_;
        ++mscount_;
    }
}

void Port::ReadOne(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    // One buffer of the maximum inline size per thread; a longer packet sets MSG_TRUNC and is
    // dropped below.
    thread_local std::vector<uint8_t> buf(kTovraMaxInlineMessage);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxFds)];
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) mh.msg_controllen = 0;  // a failed receive filled in no control data
    InboundMessage m;
    m.fds = TakeRights(mh);
    // End of file or a hard error closes the connection; for a send-once connection that never
    // delivered, a send-once notification is queued.
    if (n <= 0) {
        Close(fd, true);  // the sender's end is gone
        return;
    }
    m.bytes.assign(buf.begin(), buf.begin() + n);
    m.origin = it->second.fd;
    m.via = it->second.kind == RightKind::SendOnce ? MACH_MSG_TYPE_PORT_SEND_ONCE
                                                   : MACH_MSG_TYPE_PORT_SEND;
    // A malformed packet is dropped; on a send-once right it counts as the right being wasted.
    const bool ok = !(mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && wire::Check(m);
    // A send-once connection is closed after its one packet, valid or not.
    if (it->second.kind == RightKind::SendOnce) Close(fd, !ok);
    if (ok) Enqueue(std::move(m));
}

void Port::Close(int fd, bool unusedSendOnceNotifies) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    const RightKind kind = it->second.kind;
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    Disconnect(it->second);
    connections_.erase(it);
    if (kind == RightKind::Send) {
        --senders_;
        MaybeNoSenders();
    } else if (unusedSendOnceNotifies) {
        Enqueue(MakeHeaderOnlyNotification(MACH_NOTIFY_SEND_ONCE));
    }
}

void Port::Disconnect(const Connection& c) {
    // A received region may still hold this end (to hand its pages back); the sender must see
    // the port gone all the same.
    shutdown(c.fd->get(), SHUT_RDWR);
}

void Port::RequestNoSenders(const std::shared_ptr<Port>& notify, mach_port_mscount_t sync) {
    noSendersTarget_ = notify;
    noSendersSync_ = sync;
    noSendersArmed_ = notify != nullptr;
    // The check runs at once, so arming a port that already has no senders and an mscount_ of at
    // least SYNC fires immediately.
    MaybeNoSenders();
}

void Port::MaybeNoSenders() {
    if (!noSendersArmed_ || senders_ != 0 || mscount_ < noSendersSync_) return;
    // Disarmed before enqueueing, so each request yields at most one notification.
    noSendersArmed_ = false;
    auto target = noSendersTarget_.lock();
    noSendersTarget_.reset();
    if (target && !target->dead_) target->Enqueue(MakeNoSendersNotification(mscount_));
}

InboundMessage Port::Take() {
    // Requires a non-empty queue.
    InboundMessage m = std::move(queue_.front());
    queue_.pop_front();
    SyncWake();
    return m;
}

void Port::PutBack(InboundMessage m) {
    queue_.push_front(std::move(m));
    SyncWake();
}

void Port::Enqueue(InboundMessage m) {
    if (dead_) return;
    queue_.push_back(std::move(m));
    SyncWake();
}

void Port::SyncWake() {
    const bool want = dead_ || !queue_.empty();
    // signalled_ mirrors the eventfd, so its counter only moves between 0 and 1 and a single read
    // clears it.
    if (want == signalled_) return;
    uint64_t v = 1;
    if (want)
        (void)!write(wake_.get(), &v, sizeof(v));
    else
        (void)!read(wake_.get(), &v, sizeof(v));
    signalled_ = want;
}

void Port::Kill() {
    if (dead_) return;
    dead_ = true;
    if (auto s = set.lock()) s->Remove(name_);
    set.reset();
    for (auto& [fd, c] : connections_)
        Disconnect(c);
    connections_.clear();
    listener_.reset();
    queue_.clear();
    noSendersArmed_ = false;
    noSendersTarget_.reset();
    // The eventfd stays readable from here on, because SyncWake treats a dead port as wanting a
    // wake-up.
    senders_ = 0;
    SyncWake();
}

void Port::AbandonInChild() {
    dead_ = true;
    // Clearing the map instead of calling Disconnect closes only this process's descriptors;
    // shutdown would act on sockets the parent still shares.
    connections_.clear();
    listener_.reset();
    queue_.clear();
    epoll_.reset();
    wake_.reset();
}

}  // namespace tovra::mach
