// A receive right: the receiving ends of every connection made to the port (plus, for a
// service, a listening socket whose accepted connections are send rights), one epoll set over
// them, and a queue of messages already taken off the sockets or generated here (notifications).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include <mach/message.h>

#include "InboundMessage.h"
#include "SharedFd.h"

namespace tovra::mach {

class PortSet;

enum class RightKind { Send, SendOnce };

class Port : public std::enable_shared_from_this<Port> {
public:
    explicit Port(mach_port_name_t name);
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    bool Ok() const { return epoll_ && wake_; }
    mach_port_name_t name() const { return name_; }
    // Readable while a message may be waiting; valid as long as the object lives.
    int PollFd() const { return epoll_.get(); }

    // Everything below runs under the space mutex.
    bool Dead() const { return dead_; }

    // Makes a new send or send-once right; returns the sender's end, or an invalid fd.
    // RECEIVER_END identifies the connection for Unmake.
    UniqueFd Make(RightKind kind, int& receiverEnd);
    // Withdraws a right made for a send that failed; no notification follows.
    void Unmake(int receiverEnd);
    bool AddListener(UniqueFd listener);

    // Takes what is ready off the sockets without blocking; true when a message is queued.
    bool Pump();
    InboundMessage Take();
    void PutBack(InboundMessage m);
    void Enqueue(InboundMessage m);

    // Arms the one-shot no-senders notification to NOTIFY (null disarms).
    void RequestNoSenders(const std::shared_ptr<Port>& notify, mach_port_mscount_t sync);

    // The receive right is released: senders see a dead port, queued rights are destroyed and
    // waiting receivers wake.
    void Kill();
    // In a child after fork: closes this process's copies of the descriptors and nothing else.
    void AbandonInChild();

    std::weak_ptr<PortSet> set;

private:
    struct Connection {
        SharedFd fd;
        RightKind kind;
    };

    static void Disconnect(const Connection& c);

    void Watch(int fd);
    void AcceptAll();
    void ReadOne(int fd);
    void Close(int fd, bool unusedSendOnceNotifies);
    void MaybeNoSenders();
    void SyncWake();

    const mach_port_name_t name_;
    UniqueFd epoll_;
    UniqueFd wake_;  // eventfd: readable while the queue holds a message or the port died
    UniqueFd listener_;
    std::unordered_map<int, Connection> connections_;
    std::deque<InboundMessage> queue_;
    uint32_t senders_ = 0;
    mach_port_mscount_t mscount_ = 0;
    bool dead_ = false;
    bool signalled_ = false;
    bool noSendersArmed_ = false;
    mach_port_mscount_t noSendersSync_ = 0;
    std::weak_ptr<Port> noSendersTarget_;
};

}  // namespace tovra::mach
