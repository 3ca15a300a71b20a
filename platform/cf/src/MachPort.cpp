/*
 * Implements CFMachPort around a Mach port and an optional callout that receives its messages.
 * CreateSource wraps the port's file descriptor in a RunLoopSource whose callback drains one
 * message through ReceiveOne, and the port keeps a retain on each source until Invalidate.
 * Invalidate runs once: it takes the sources and invalidation callout under the lock, invalidates
 * and releases the sources, calls the callout, and then drops the port rights only if this object
 * created them. The context's info pointer is retained at construction and released in the
 * destructor, after invalidation.
 */
#include "MachPort.h"

#include "RunLoopSource.h"

#include <mach/port_fd.h>

#include <vector>

namespace tovra::cf {
namespace {

constexpr mach_msg_size_t kFirstReceiveSize = 4096;
// Inline parts of the messages this layer carries are small; anything larger is refused.
constexpr mach_msg_size_t kMaxReceiveSize = 1U << 20;

}  // namespace

MachPort::MachPort(mach_port_t port, bool owns_right, CFMachPortCallBack callout,
                   const CFMachPortContext* context)
    : Object(StaticTypeID()), port_(port), owns_right_(owns_right), callout_(callout) {
    // info is retained through the context's own retain hook, and the returned pointer is the one
    // kept.
    if (context != nullptr) context_ = *context;
    if (context_.retain != nullptr)
        context_.info = const_cast<void*>(context_.retain(context_.info));
}

MachPort::~MachPort() {
    Invalidate();
    if (context_.release != nullptr) context_.release(context_.info);
}

CFTypeID MachPort::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFMachPort");
    return id;
}

void MachPort::Invalidate() {
    // exchange makes only the first caller go on, even when threads race.
    if (!valid_.exchange(false)) return;
    std::vector<RunLoopSource*> sources;
    CFMachPortInvalidationCallBack on_invalidate;
    {
        std::lock_guard guard(lock_);
        sources.swap(sources_);
        on_invalidate = on_invalidate_;
    }
    for (auto* source : sources) {
        source->Invalidate();
        source->Release();
    }
    if (on_invalidate != nullptr) on_invalidate(PortRef(), context_.info);
    // Ports made by CFMachPortCreate hold both a receive right and an inserted send right, so both
    // are given back here.
    if (owns_right_) {
        mach_port_mod_refs(mach_task_self(), port_, MACH_PORT_RIGHT_RECEIVE, -1);
        mach_port_deallocate(mach_task_self(), port_);
    }
}

void MachPort::SetInvalidationCallBack(CFMachPortInvalidationCallBack callout) {
    // Once the port is invalid, a new callout runs at once and is not stored.
    if (!Valid() && callout != nullptr) {
        callout(PortRef(), context_.info);
        return;
    }
    std::lock_guard guard(lock_);
    on_invalidate_ = callout;
}

RunLoopSource* MachPort::CreateSource(CFIndex order) {
    int fd = tovra_mach_port_fd(port_);
    if (!Valid() || fd < 0) return nullptr;
    // The source's callback captures this, and the sources_ retain keeps each source referenced
    // until Invalidate.
    auto* source = new RunLoopSource(order, fd, [this] { ReceiveOne(); });
    std::lock_guard guard(lock_);
    source->Retain();
    sources_.push_back(source);
    return source;
}

void MachPort::ReceiveOne() {
    std::vector<char> buffer(kFirstReceiveSize);
    for (;;) {
        auto* header = reinterpret_cast<mach_msg_header_t*>(buffer.data());
        // A zero timeout makes this a poll that returns at once when no message is queued.
        // MACH_RCV_LARGE leaves a message that does not fit in the queue and reports its size in
        // msgh_size.
        auto result =
            mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_LARGE, 0,
                     static_cast<mach_msg_size_t>(buffer.size()), port_, 0, MACH_PORT_NULL);
        // The buffer grows to the reported size plus the trailer, e.g. a 10000-byte message gets
        // 10000 + MAX_TRAILER_SIZE, and the receive is retried. The last test stops the loop if
        // the reported size would not actually grow the buffer.
        if (result == MACH_RCV_TOO_LARGE &&
            header->msgh_size + MAX_TRAILER_SIZE <= kMaxReceiveSize &&
            header->msgh_size + MAX_TRAILER_SIZE > buffer.size()) {
            buffer.resize(header->msgh_size + MAX_TRAILER_SIZE);
            continue;
        }
        if (result == MACH_RCV_TOO_LARGE) {
            // Too large to take: receive it into nothing so it is destroyed, not stuck.
            mach_msg_header_t discard{};
            // Without MACH_RCV_LARGE, a message too large for the header-sized buffer is dequeued
            // and destroyed rather than left queued.
            mach_msg(&discard, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof discard, port_, 0,
                     MACH_PORT_NULL);
            return;
        }
        if (result != MACH_MSG_SUCCESS) return;
        // With no callout, nothing else would free the message's rights and memory, so
        // mach_msg_destroy does it.
        if (callout_ != nullptr)
            callout_(PortRef(), header, static_cast<CFIndex>(header->msgh_size), context_.info);
        else
            mach_msg_destroy(header);
        return;
    }
}

}  // namespace tovra::cf

using tovra::cf::AsMutable;
using tovra::cf::MachPort;

extern "C" {

CFTypeID CFMachPortGetTypeID() {
    return MachPort::StaticTypeID();
}

CFMachPortRef CFMachPortCreate(CFAllocatorRef, CFMachPortCallBack callout,
                               CFMachPortContext* context, Boolean* should_free_info) {
    // should_free_info is always reported false; this layer never hands back an existing port
    // object.
    if (should_free_info != nullptr) *should_free_info = false;
    mach_port_t port = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port) != KERN_SUCCESS)
        return nullptr;
    if (mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND) !=
        KERN_SUCCESS) {
        // If the send right cannot be added, the new receive right is dropped so no port is left
        // behind.
        mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
        return nullptr;
    }
    return (new MachPort(port, true, callout, context))->PortRef();
}

CFMachPortRef CFMachPortCreateWithPort(CFAllocatorRef, mach_port_t port, CFMachPortCallBack callout,
                                       CFMachPortContext* context, Boolean* should_free_info) {
    if (should_free_info != nullptr) *should_free_info = false;
    if (!MACH_PORT_VALID(port)) return nullptr;
    // owns_right is false here, so Invalidate leaves the caller's rights untouched.
    return (new MachPort(port, false, callout, context))->PortRef();
}

mach_port_t CFMachPortGetPort(CFMachPortRef port) {
    auto* object = AsMutable<MachPort>(port);
    return object == nullptr ? MACH_PORT_NULL : object->Port();
}

void CFMachPortGetContext(CFMachPortRef port, CFMachPortContext* context) {
    auto* object = AsMutable<MachPort>(port);
    if (object != nullptr && context != nullptr) *context = object->Context();
}

void CFMachPortInvalidate(CFMachPortRef port) {
    if (auto* object = AsMutable<MachPort>(port)) object->Invalidate();
}

Boolean CFMachPortIsValid(CFMachPortRef port) {
    auto* object = AsMutable<MachPort>(port);
    return object != nullptr && object->Valid();
}

void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout) {
    if (auto* object = AsMutable<MachPort>(port)) object->SetInvalidationCallBack(callout);
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port,
                                                 CFIndex order) {
    auto* object = AsMutable<MachPort>(port);
    if (object == nullptr) return nullptr;
    auto* source = object->CreateSource(order);
    return source == nullptr ? nullptr : source->SourceRef();
}
}
