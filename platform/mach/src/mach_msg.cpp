// mach_msg: send and receive over the process's name space.
#include <poll.h>

#include <chrono>

#include <mach/message.h>

#include "Delivery.h"
#include "OutgoingMessage.h"
#include "Port.h"
#include "PortSet.h"
#include "Space.h"

using tovra::mach::OutgoingMessage;
using tovra::mach::Port;
using tovra::mach::PortSet;
using tovra::mach::Space;

namespace {

using Clock = std::chrono::steady_clock;

// Prepare needs the space mutex because it reads names and rights. Copying regions and
// transmitting run with it released, so a send that blocks does not hold up other threads' port
// calls. The lock is taken again before Commit or Rollback, so either outcome is applied to the
// space under the mutex.
mach_msg_return_t Send(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t size,
                       mach_msg_timeout_t timeout) {
    Space& s = Space::Get();
    OutgoingMessage out;
    std::unique_lock lock(s.Mutex());
    mach_msg_return_t r = out.Prepare(s, msg, size);
    if (r == MACH_MSG_SUCCESS) {
        lock.unlock();
        r = out.CopyRegions();
        if (r == MACH_MSG_SUCCESS)
            r = out.Transmit((option & MACH_SEND_TIMEOUT) ? static_cast<int>(timeout) : -1);
        lock.lock();
    }
    // A failure at any stage (Prepare, CopyRegions or Transmit) ends in Rollback.
    if (r == MACH_MSG_SUCCESS)
        out.Commit(s);
    else
        out.Rollback();
    return r;
}

// Milliseconds left before DEADLINE for poll, or -1 without a time-out.
int PollWait(bool timed, Clock::time_point deadline) {
    if (!timed) return -1;
    // Rounded up, so 0.3 ms left becomes a 1 ms wait. Rounding down would give 0, which Receive
    // treats as a time-out before the deadline has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

mach_msg_return_t Receive(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t rcvSize,
                          mach_port_name_t name, mach_msg_timeout_t timeout) {
    const bool timed = option & MACH_RCV_TIMEOUT;
    // Computed once on entry, so the repeated waits in the loop never push the deadline later.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    Space& s = Space::Get();
    std::unique_lock lock(s.Mutex());
    tovra::mach::Entry* e = s.Find(name);
    if (!e || (!e->receive && !e->set)) return MACH_RCV_INVALID_NAME;
    // Held across the unlocked wait so the descriptor polled stays open.
    const std::shared_ptr<Port> port = e->receive;
    const std::shared_ptr<PortSet> set = port ? nullptr : e->set;
    // The name is looked up again on every pass. While the lock was released, the right may have
    // been released or replaced, and either case ends the receive with MACH_RCV_PORT_DIED.
    for (;;) {
        e = s.Find(name);
        if (!e || (port ? e->receive != port : e->set != set)) return MACH_RCV_PORT_DIED;
        const std::shared_ptr<Port> from =
            port ? (port->Pump() ? port : nullptr) : set->ReadyMember();
        if (from) return tovra::mach::Deliver(s, *from, msg, rcvSize, option);
        const int wait = PollWait(timed, deadline);
        // Checked only after trying to deliver, so a zero time-out still takes a message that is
        // already queued.
        if (timed && wait == 0) return MACH_RCV_TIMED_OUT;
        pollfd p{port ? port->PollFd() : set->PollFd(), POLLIN, 0};
        lock.unlock();
        // The result is not checked: a wake-up, a time-out or an error all lead back to another
        // pass, which looks again for a message.
        poll(&p, 1, wait);
        lock.lock();
    }
}

}  // namespace

mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option,
                           mach_msg_size_t send_size, mach_msg_size_t rcv_size,
                           mach_port_name_t rcv_name, mach_msg_timeout_t timeout,
                           mach_port_name_t /*notify*/) {
    if (option & MACH_SEND_MSG) {
        if (!msg) return MACH_SEND_INVALID_DATA;
        // A failed send returns its error, and the receive half of the call is not attempted.
        if (mach_msg_return_t r = Send(msg, option, send_size, timeout)) return r;
    }
    if (option & MACH_RCV_MSG) {
        if (!msg) return MACH_RCV_INVALID_DATA;
        return Receive(msg, option, rcv_size, rcv_name, timeout);
    }
    return MACH_MSG_SUCCESS;
}
