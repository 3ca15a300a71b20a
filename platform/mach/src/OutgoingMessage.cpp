/*
 * Turns a caller's Mach message into one socket packet. Prepare copies the bytes, resolves every
 * named right to a socket descriptor and rewrites the header and descriptors into wire form.
 * CopyRegions backs each out-of-line region with a descriptor, and Transmit sends the bytes and
 * descriptors in one sendmsg. Commit or Rollback then settles the moved, made and pooled
 * resources. fds_ lists descriptors in the order the bytes name them.
 */
#include "OutgoingMessage.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <bytes/ByteReader.h>
#include <mach/vm_map.h>

#include "CopyIn.h"
#include "Port.h"
#include "RegionPool.h"
#include "Space.h"
#include "VmRegions.h"
#include "Wire.h"

namespace tovra::mach {

namespace {

bool IsSendOnceDisposition(mach_msg_type_name_t d) {
    return d == MACH_MSG_TYPE_MOVE_SEND_ONCE || d == MACH_MSG_TYPE_MAKE_SEND_ONCE;
}

// A sealed memfd holding a copy of the region: the receiver maps it, the sender may reuse its
// buffer at once.
mach_msg_return_t SealedCopy(const void* address, uint32_t size, SharedFd& out) {
    // Seals are added only after CopyIn has filled the file, and F_SEAL_SEAL on top keeps the seal
    // set from being changed later.
    UniqueFd fd(memfd_create("tovra-ool", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return MACH_SEND_NO_BUFFER;
    if (mach_msg_return_t r = CopyIn(fd.get(), address, size)) return r;
    if (fcntl(fd.get(), F_ADD_SEALS, wire::RequiredSeals() | F_SEAL_SEAL) != 0)
        return MACH_SEND_NO_BUFFER;
    out = MakeShared(std::move(fd));
    return MACH_MSG_SUCCESS;
}

// Maps a sendmsg errno to a Mach result; any unlisted error, such as EPIPE from a closed receiver,
// counts as an invalid destination.
mach_msg_return_t SendError(int err) {
    switch (err) {
        case EMSGSIZE:
            return MACH_SEND_TOO_LARGE;
        case ETOOMANYREFS:
        case ENOBUFS:
        case ENOMEM:
            return MACH_SEND_NO_BUFFER;
        default:
            return MACH_SEND_INVALID_DEST;
    }
}

}  // namespace

mach_msg_return_t OutgoingMessage::Prepare(Space& s, const mach_msg_header_t* msg,
                                           mach_msg_size_t size) {
    // Sizes must be word multiples holding at least the header: a 26-byte message fails on
    // alignment even though it is larger than the header.
    if (size < sizeof(mach_msg_header_t) || size % 4 != 0) return MACH_SEND_MSG_TOO_SMALL;
    if (size > kTovraMaxInlineMessage) return MACH_SEND_TOO_LARGE;
    const auto* raw = reinterpret_cast<const uint8_t*>(msg);
    bytes_.assign(raw, raw + size);
    const mach_msg_header_t h = *msg;

    mach_msg_type_name_t ignored = 0;
    if (mach_msg_return_t r = Resolve(s, h.msgh_remote_port, MACH_MSGH_BITS_REMOTE(h.msgh_bits),
                                      MACH_SEND_INVALID_DEST, dest_, ignored))
        return r;

    // The header is rebuilt from zero: only the complex bit survives from the sender's bits, and
    // the remote name stays zero.
    mach_msg_header_t w{};
    w.msgh_bits = h.msgh_bits & MACH_MSGH_BITS_COMPLEX;
    w.msgh_size = size;
    w.msgh_id = h.msgh_id;
    const mach_msg_type_name_t replyDisposition = MACH_MSGH_BITS_LOCAL(h.msgh_bits);
    if (MACH_PORT_VALID(h.msgh_local_port) && replyDisposition != 0) {
        SharedFd reply;
        mach_msg_type_name_t received = 0;
        if (mach_msg_return_t r = Resolve(s, h.msgh_local_port, replyDisposition,
                                          MACH_SEND_INVALID_REPLY, reply, received))
            return r;
        // The reply descriptor is pushed before PrepareBody runs, so it comes ahead of every body
        // descriptor in fds_.
        fds_.push_back(std::move(reply));
        w.msgh_bits |= MACH_MSGH_BITS(0u, received);
        w.msgh_local_port = wire::kCarried;
    }
    bytes::ByteWriter(bytes_.data(), bytes_.size()).Write(0, w);
    return (h.msgh_bits & MACH_MSGH_BITS_COMPLEX) ? PrepareBody(s) : MACH_MSG_SUCCESS;
}

mach_msg_return_t OutgoingMessage::Resolve(Space& s, mach_port_name_t name,
                                           mach_msg_type_name_t disposition,
                                           mach_msg_return_t invalid, SharedFd& fd,
                                           mach_msg_type_name_t& received) {
    Entry* e = MACH_PORT_VALID(name) ? s.Find(name) : nullptr;
    if (!e) return invalid;
    // Either send-once disposition arrives as a send-once right and every other one as a send
    // right; for example, MAKE_SEND_ONCE yields PORT_SEND_ONCE.
    received =
        IsSendOnceDisposition(disposition) ? MACH_MSG_TYPE_PORT_SEND_ONCE : MACH_MSG_TYPE_PORT_SEND;
    switch (disposition) {
        case MACH_MSG_TYPE_COPY_SEND:
        case MACH_MSG_TYPE_MOVE_SEND:
            if (!e->send) return invalid;
            fd = e->send;
            // Only a move is recorded: Commit later drops one reference, while a copy leaves the
            // sender's right as it was.
            if (disposition == MACH_MSG_TYPE_MOVE_SEND) moved_.push_back({name, fd, false});
            return MACH_MSG_SUCCESS;
        case MACH_MSG_TYPE_MOVE_SEND_ONCE:
            if (!e->sendOnce) return invalid;
            fd = e->sendOnce;
            moved_.push_back({name, fd, true});
            return MACH_MSG_SUCCESS;
        case MACH_MSG_TYPE_MAKE_SEND:
        case MACH_MSG_TYPE_MAKE_SEND_ONCE: {
            if (!e->receive) return invalid;
            int end = -1;
            // A fresh socket pair is made on the local receive right; its receiving end goes into
            // made_ so Rollback can withdraw it if the send fails.
            UniqueFd made = e->receive->Make(
                disposition == MACH_MSG_TYPE_MAKE_SEND ? RightKind::Send : RightKind::SendOnce,
                end);
            if (!made) return MACH_SEND_NO_BUFFER;
            made_.push_back({e->receive, end});
            fd = MakeShared(std::move(made));
            return MACH_MSG_SUCCESS;
        }
        default:
            return invalid;  // receive rights do not travel between processes here
    }
}

mach_msg_return_t OutgoingMessage::PrepareBody(Space& s) {
    const bytes::ByteReader r(bytes_.data(), bytes_.size());
    uint32_t count = 0;
    // The count follows the header, and each descriptor's length comes from its type byte, so a
    // truncated or unknown descriptor fails the whole message.
    if (!r.Read(wire::kBodyOffset, count)) return MACH_SEND_MSG_TOO_SMALL;
    if (count > kTovraMaxDescriptors) return MACH_SEND_TOO_LARGE;
    size_t off = wire::kFirstDescriptor;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0xff;
        if (!r.Read(off + wire::kTypeByte, type)) return MACH_SEND_MSG_TOO_SMALL;
        const size_t size = wire::DescriptorSize(type);
        if (size == 0) return MACH_SEND_INVALID_TYPE;
        if (!r.Has(off, size)) return MACH_SEND_MSG_TOO_SMALL;
        mach_msg_return_t res =
            type == MACH_MSG_PORT_DESCRIPTOR ? PreparePort(s, off) : PrepareRegion(off);
        if (res != MACH_MSG_SUCCESS) return res;
        off += size;
    }
    return MACH_MSG_SUCCESS;
}

mach_msg_return_t OutgoingMessage::PreparePort(Space& s, size_t offset) {
    mach_msg_port_descriptor_t d{};
    bytes::ByteReader(bytes_.data(), bytes_.size()).Read(offset, d);
    mach_msg_port_descriptor_t w{};
    w.type = MACH_MSG_PORT_DESCRIPTOR;
    // A null or dead name carries no descriptor: only the right type is written, and the name slot
    // stays zero.
    if (MACH_PORT_VALID(d.name)) {
        SharedFd fd;
        mach_msg_type_name_t received = 0;
        if (mach_msg_return_t r =
                Resolve(s, d.name, d.disposition, MACH_SEND_INVALID_RIGHT, fd, received))
            return r;
        fds_.push_back(std::move(fd));
        w.name = wire::kCarried;
        w.disposition = static_cast<uint8_t>(received);
    } else {
        w.disposition = IsSendOnceDisposition(d.disposition) ? MACH_MSG_TYPE_PORT_SEND_ONCE
                                                             : MACH_MSG_TYPE_PORT_SEND;
    }
    bytes::ByteWriter(bytes_.data(), bytes_.size()).Write(offset, w);
    return MACH_MSG_SUCCESS;
}

mach_msg_return_t OutgoingMessage::PrepareRegion(size_t offset) {
    mach_msg_ool_descriptor_t d{};
    bytes::ByteReader(bytes_.data(), bytes_.size()).Read(offset, d);
    if (d.size > kTovraMaxOutOfLine) return MACH_SEND_TOO_LARGE;
    // A null address is an error only when there is something to copy; zero-size regions get no
    // Region entry and no descriptor slot.
    if (d.size > 0 && !d.address) return MACH_SEND_INVALID_MEMORY;
    if (d.size > 0) {
        regions_.push_back({d.address, d.size, d.deallocate != 0, fds_.size(), offset});
        // Reserves the slot now so fds_ keeps body order; CopyRegions fills fds_[fdIndex] later,
        // without the space lock.
        fds_.emplace_back();  // filled by CopyRegions
    }
    mach_msg_ool_descriptor_t w{};
    w.copy = d.copy;
    w.type = MACH_MSG_OOL_DESCRIPTOR;
    w.size = d.size;
    bytes::ByteWriter(bytes_.data(), bytes_.size()).Write(offset, w);
    return MACH_MSG_SUCCESS;
}

mach_msg_return_t OutgoingMessage::CopyRegions() {
    bytes::ByteWriter w(bytes_.data(), bytes_.size());
    for (Region& r : regions_) {
        // The delivery mode goes into the descriptor's pad1 field: kLent or kReturnable, or left
        // as PrepareRegion wrote it for a sealed copy.
        const size_t marker = r.offset + offsetof(mach_msg_ool_descriptor_t, pad1);
        // Regions smaller than RegionPool::kMinPooled are copied into a sealed memfd, so small
        // regions never use pool or lent pages.
        if (r.size < RegionPool::kMinPooled) {
            if (mach_msg_return_t res = SealedCopy(r.address, r.size, fds_[r.fdIndex])) return res;
            continue;
        }
        const auto address = reinterpret_cast<uintptr_t>(r.address);
        // Larger regions first try to lend the caller's own pages; only when that yields nothing
        // are they copied into a pool buffer tied to the destination.
        if (SharedFd pages = VmRegions::Get().Lend(address, r.size, dest_)) {
            fds_[r.fdIndex] = std::move(pages);
            r.pooled = true;
            w.Write(marker, RegionPool::kLent);
            continue;
        }
        if (mach_msg_return_t res =
                RegionPool::Get().Fill(dest_, r.address, r.size, fds_[r.fdIndex]))
            return res;
        r.pooled = true;
        w.Write(marker, RegionPool::kReturnable);
    }
    return MACH_MSG_SUCCESS;
}

mach_msg_return_t OutgoingMessage::Transmit(int timeoutMs) {
    // The buffer fits the most descriptors the wire format allows, but msg_controllen matches the
    // actual count, so three descriptors send a three-int SCM_RIGHTS record.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxFds)] = {};
    iovec iov{bytes_.data(), bytes_.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (!fds_.empty()) {
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds_.size());
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds_.size());
        for (size_t i = 0; i < fds_.size(); ++i) {
            int fd = fds_[i]->get();
            std::memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof(int));
        }
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // The send is non-blocking so poll can enforce the timeout; MSG_NOSIGNAL turns a vanished
        // receiver into EPIPE instead of SIGPIPE.
        if (sendmsg(dest_->get(), &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return MACH_MSG_SUCCESS;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return SendError(errno);
        int wait = -1;
        if (timeoutMs >= 0) {
            // Rounded up so a fraction of a millisecond still waits 1 ms instead of spinning; with
            // timeoutMs 0 the first EAGAIN returns TIMED_OUT at once.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return MACH_SEND_TIMED_OUT;
            wait = static_cast<int>(left.count());
        }
        pollfd p{dest_->get(), POLLOUT, 0};
        if (poll(&p, 1, wait) == 0 && timeoutMs >= 0 && Clock::now() >= deadline)
            return MACH_SEND_TIMED_OUT;
    }
}

void OutgoingMessage::Commit(Space& s) {
    // A moved right is released only if the entry still holds the same descriptor Prepare took, so
    // a name released or replaced meanwhile is left alone.
    for (const Moved& m : moved_) {
        Entry* e = s.Find(m.name);
        if (!e) continue;
        if (m.sendOnce && e->sendOnce == m.fd) s.ReleaseSendOnce(m.name, *e);
        if (!m.sendOnce && e->send == m.fd) s.ReleaseSend(m.name, *e, 1);
    }
    for (const Region& r : regions_) {
        // Regions flagged for deallocation are freed only here, after a successful send; Rollback
        // leaves them with the sender.
        if (r.deallocate)
            vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(r.address), r.size);
    }
    made_.clear();
}

void OutgoingMessage::Rollback() {
    // Moved rights need no undo, since only Commit consumes them; made connections are closed and
    // pooled regions are handed back to the destination.
    for (const Made& m : made_)
        m.port->Unmake(m.receiverEnd);
    made_.clear();
    for (const Region& r : regions_) {
        if (r.pooled) RegionPool::Get().Unlend(dest_, fds_[r.fdIndex]);
    }
}

}  // namespace tovra::mach
