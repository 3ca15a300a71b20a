/*
 * Delivers one queued inbound message into a receiver's buffer. Deliver takes the message from the
 * port and checks that the buffer holds it plus a trailer. Translate then rewrites its descriptors
 * for this task, and Deliver copies the bytes, sets the local port to the receiving port's name
 * and appends a format-0 trailer. Translate walks the descriptors twice, consuming the message's
 * fds in the same order both times: first it maps every out-of-line region, then it installs
 * carried rights into the Space. Mapping comes first because only it can fail, so installed rights
 * never need undoing.
 */
#include "Delivery.h"

#include <sys/mman.h>

#include <cstring>

#include <bytes/ByteReader.h>

#include "Port.h"
#include "RegionPool.h"
#include "Space.h"
#include "VmRegions.h"
#include "Wire.h"

namespace tovra::mach {

namespace {

// Maps a received region copy-on-write: reading costs no copy, writing copies only the pages
// written. A pooled region is mapped shared (its sender does not touch it again before it is
// handed back); a lent one privately and read-only (the sender's own pages: vm_protect makes
// them writable, as private copies). Both reuse the mapping kept from an earlier message
// carrying the same buffer.
void* MapRegion(UniqueFd& fd, uint32_t size, uint8_t marker, const SharedFd& origin) {
    const size_t length = VmRegions::RoundUp(size);
    const bool lent = marker == RegionPool::kLent;
    const bool returnable = lent || marker == RegionPool::kReturnable;
    void* p = nullptr;
    // The inode keys the cache of earlier mappings; 0 means it could not be found, which fails the
    // region.
    const ino_t ino = returnable ? InodeOf(fd.get()) : 0;
    if (returnable) {
        if (!ino) return nullptr;
        // A cached mapping of the same buffer is reused before a new one is made.
        p = reinterpret_cast<void*>(VmRegions::Get().TakeCached(ino, length, lent));
        if (!p && lent)
            p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
        else if (!p)
            p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(),
                     0);
    } else {
        // A private mapping made writable afterwards copies only written pages into this process
        // and never changes the fd's bytes.
        p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
        if (p != MAP_FAILED && mprotect(p, length, PROT_READ | PROT_WRITE) != 0) {
            munmap(p, length);
            return nullptr;
        }
    }
    if (p == MAP_FAILED) return nullptr;
    ReceivedRegion from;
    // Only a returnable region keeps its fd, origin and inode in the registry; others record an
    // empty ReceivedRegion.
    if (returnable) from = {std::move(fd), origin, ino, lent};
    VmRegions::Get().Add(reinterpret_cast<uintptr_t>(p), length, std::move(from));
    return p;
}

mach_port_name_t Install(Space& s, UniqueFd& fd, mach_msg_type_name_t type) {
    return type == MACH_MSG_TYPE_PORT_SEND_ONCE ? s.InstallSendOnce(std::move(fd))
                                                : s.InstallSend(std::move(fd));
}

// Maps every region first (the only step that can fail), then names the rights.
bool Translate(Space& s, InboundMessage& m) {
    bytes::ByteReader r(m.bytes.data(), m.bytes.size());
    bytes::ByteWriter w(m.bytes.data(), m.bytes.size());
    mach_msg_header_t h{};
    r.Read(0, h);
    // A carried reply port occupies fds[0], so region fds start at index 1.
    size_t nextFd = h.msgh_local_port == wire::kCarried ? 1 : 0;
    uint32_t count = 0;
    // A simple message, or one too short to hold a body count, is treated as having no
    // descriptors.
    if (!(h.msgh_bits & MACH_MSGH_BITS_COMPLEX) || !r.Read(wire::kBodyOffset, count)) count = 0;

    struct Mapped {
        void* p;
        uint32_t size;
    };
    std::vector<Mapped> mapped;
    size_t off = wire::kFirstDescriptor;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0;
        // Every descriptor kind keeps its type in the same byte, so it is read before the full
        // record.
        r.Read(off + wire::kTypeByte, type);
        if (type == MACH_MSG_OOL_DESCRIPTOR) {
            mach_msg_ool_descriptor_t d{};
            r.Read(off, d);
            if (d.size > 0) {
                // pad1 carries the pool marker on the wire and is cleared below before the
                // receiver sees the descriptor.
                void* p = MapRegion(m.fds[nextFd++], d.size, d.pad1, m.origin);
                if (!p) {
                    // Regions already mapped for this message are unmapped, so a failed delivery
                    // leaves no mappings behind.
                    for (const Mapped& x : mapped)
                        VmRegions::Get().Unmap(reinterpret_cast<uintptr_t>(x.p),
                                               VmRegions::RoundUp(x.size));
                    return false;
                }
                mapped.push_back({p, d.size});
                d.address = p;
                d.pad1 = 0;
                w.Write(off, d);
            }
        } else {
            mach_msg_port_descriptor_t d{};
            r.Read(off, d);
            // A carried port still uses up one fd here, keeping indices aligned with the second
            // pass.
            if (d.name == wire::kCarried) ++nextFd;
        }
        off += wire::DescriptorSize(type);
    }

    nextFd = 0;
    // The sender's local port becomes the receiver's remote port, and its disposition becomes the
    // remote bits.
    h.msgh_remote_port = MACH_PORT_NULL;
    const mach_msg_type_name_t replyType = MACH_MSGH_BITS_LOCAL(h.msgh_bits);
    if (h.msgh_local_port == wire::kCarried)
        h.msgh_remote_port = Install(s, m.fds[nextFd++], replyType);
    // Only the complex flag survives; the local bits are set from m.via.
    h.msgh_bits = (h.msgh_bits & MACH_MSGH_BITS_COMPLEX) | MACH_MSGH_BITS(replyType, m.via);
    w.Write(0, h);
    off = wire::kFirstDescriptor;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0;
        r.Read(off + wire::kTypeByte, type);
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            mach_msg_port_descriptor_t d{};
            r.Read(off, d);
            if (d.name == wire::kCarried) {
                d.name = Install(s, m.fds[nextFd++], d.disposition);
                w.Write(off, d);
            }
        } else {
            mach_msg_ool_descriptor_t d{};
            r.Read(off, d);
            // Each non-empty region's fd was used in the first pass and is skipped here.
            if (d.size > 0) ++nextFd;
        }
        off += wire::DescriptorSize(type);
    }
    return true;
}

}  // namespace

mach_msg_return_t Deliver(Space& s, Port& from, mach_msg_header_t* msg, mach_msg_size_t rcvSize,
                          mach_msg_option_t option) {
    InboundMessage m = from.Take();
    const size_t need = m.bytes.size() + sizeof(mach_msg_trailer_t);
    // For example, a 100-byte message needs a buffer of at least 108 bytes.
    if (need > rcvSize) {
        if (option & MACH_RCV_LARGE) {
            // msgh_size occupies bytes 4 to 7, so the buffer must reach offset 8 before the needed
            // size can be stored.
            if (rcvSize >= offsetof(mach_msg_header_t, msgh_remote_port))
                msg->msgh_size = static_cast<mach_msg_size_t>(need);
            from.PutBack(std::move(m));
        }
        return MACH_RCV_TOO_LARGE;  // without MACH_RCV_LARGE the message is destroyed
    }
    // The message is not put back, so it is dropped on this failure.
    if (!Translate(s, m)) return MACH_RCV_BODY_ERROR;
    bytes::ByteWriter out(msg, rcvSize);
    out.WriteBytes(0, m.bytes.data(), m.bytes.size());
    // The local port always names the port the message was received on, whatever the sender wrote.
    out.Write(offsetof(mach_msg_header_t, msgh_local_port), from.name());
    out.Write(m.bytes.size(),
              mach_msg_trailer_t{MACH_MSG_TRAILER_FORMAT_0, MACH_MSG_TRAILER_MINIMUM_SIZE});
    return MACH_MSG_SUCCESS;
}

}  // namespace tovra::mach
