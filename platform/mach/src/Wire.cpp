#include "Wire.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <bytes/ByteReader.h>
#include <mach/notify.h>

#include "RegionPool.h"

namespace tovra::mach::wire {

int RequiredSeals() {
    return F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
}

size_t DescriptorSize(uint8_t type) {
    if (type == MACH_MSG_PORT_DESCRIPTOR) return sizeof(mach_msg_port_descriptor_t);
    if (type == MACH_MSG_OOL_DESCRIPTOR) return sizeof(mach_msg_ool_descriptor_t);
    return 0;
}

namespace {

bool IsRightSocket(int fd) {
    int type = 0, domain = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        return false;
    len = sizeof(domain);
    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

// A send-once right travels before it is used, and using it consumes it: one whose socket
// already holds unread packets was written through by someone else, and its one message could
// not be delivered at once.
bool IsSendOnceSocket(int fd) {
    int queued = -1;
    return IsRightSocket(fd) && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
}

bool IsRight(int fd, uint8_t disposition) {
    return disposition == MACH_MSG_TYPE_PORT_SEND_ONCE ? IsSendOnceSocket(fd) : IsRightSocket(fd);
}

// Its size must be fixed (a region that shrank under a mapping would fault the receiver). Small
// regions must be immutable too; large pooled ones may be rewritten by their sender once given
// back, which only ever changes pictures, never what a receiver parses. Lent pages are sealed
// against writes through anything but their sender's own mapping, so no receiver can change
// what another one sees.
bool IsSealedRegion(int fd, uint32_t size, uint8_t marker) {
    const bool returnable = marker == RegionPool::kReturnable;
    const bool lent = marker == RegionPool::kLent;
    int seals = fcntl(fd, F_GET_SEALS);
    const int need = returnable ? F_SEAL_SHRINK
                     : lent     ? F_SEAL_SHRINK | F_SEAL_GROW
                                : RequiredSeals();
    if (seals < 0 || (seals & need) != need) return false;
    if ((returnable || lent) && size < RegionPool::kMinPooled) return false;
    if (lent && !(seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))) return false;
    // The receiver maps a pooled region shared and writable, any other one for reading: a
    // descriptor that cannot be mapped so would fail the receive instead of being dropped here.
    const int mode = fcntl(fd, F_GETFL);
    if (mode < 0 || (mode & O_ACCMODE) == O_WRONLY) return false;
    if (returnable &&
        ((mode & O_ACCMODE) != O_RDWR || (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))))
        return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(size);
}

bool IsReceivedRight(uint8_t disposition) {
    return disposition == MACH_MSG_TYPE_PORT_SEND || disposition == MACH_MSG_TYPE_PORT_SEND_ONCE;
}

// Walks the descriptors, checking each against the attached descriptor it claims.
bool CheckBody(const bytes::ByteReader& r, const InboundMessage& m, size_t& nextFd) {
    uint32_t count = 0;
    if (!r.Read(kBodyOffset, count) || count > kTovraMaxDescriptors) return false;
    size_t off = kFirstDescriptor;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0xff;
        if (!r.Read(off + kTypeByte, type)) return false;
        size_t size = DescriptorSize(type);
        if (size == 0 || !r.Has(off, size)) return false;
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            mach_msg_port_descriptor_t d{};
            r.Read(off, d);
            if (d.name == kCarried) {
                if (!IsReceivedRight(d.disposition) || nextFd >= m.fds.size() ||
                    !IsRight(m.fds[nextFd++].get(), d.disposition))
                    return false;
            } else if (d.name != 0) {
                return false;
            }
        } else {
            mach_msg_ool_descriptor_t d{};
            r.Read(off, d);
            const bool known =
                d.pad1 == 0 || d.pad1 == RegionPool::kReturnable || d.pad1 == RegionPool::kLent;
            if (d.size > kTovraMaxOutOfLine || !known) return false;
            if (d.size > 0 &&
                (nextFd >= m.fds.size() || !IsSealedRegion(m.fds[nextFd++].get(), d.size, d.pad1)))
                return false;
        }
        off += size;
    }
    return true;
}

}  // namespace

bool Check(const InboundMessage& m) {
    const bytes::ByteReader r(m.bytes.data(), m.bytes.size());
    mach_msg_header_t h{};
    if (!r.Read(0, h) || h.msgh_size != m.bytes.size() || h.msgh_size % 4 != 0 ||
        h.msgh_size > kTovraMaxInlineMessage || m.fds.size() > kMaxFds)
        return false;
    if ((h.msgh_bits & ~(MACH_MSGH_BITS_COMPLEX | MACH_MSGH_BITS_LOCAL_MASK)) != 0) return false;
    if (h.msgh_remote_port != 0 || h.msgh_voucher_port != 0) return false;
    size_t nextFd = 0;
    const mach_msg_type_name_t replyType = MACH_MSGH_BITS_LOCAL(h.msgh_bits);
    if (h.msgh_local_port == kCarried) {
        if (!IsReceivedRight(static_cast<uint8_t>(replyType)) || m.fds.empty() ||
            !IsRight(m.fds[nextFd++].get(), static_cast<uint8_t>(replyType)))
            return false;
    } else if (h.msgh_local_port != 0 || replyType != 0) {
        return false;
    }
    if ((h.msgh_bits & MACH_MSGH_BITS_COMPLEX) && !CheckBody(r, m, nextFd)) return false;
    return nextFd == m.fds.size();
}

}  // namespace tovra::mach::wire

namespace tovra::mach {

namespace {
InboundMessage Notification(mach_msg_id_t id, size_t size) {
    InboundMessage m;
    m.bytes.assign(size, 0);
    mach_msg_header_t h{};
    h.msgh_size = static_cast<mach_msg_size_t>(size);
    h.msgh_id = id;
    bytes::ByteWriter(m.bytes.data(), m.bytes.size()).Write(0, h);
    m.via = MACH_MSG_TYPE_PORT_SEND_ONCE;
    return m;
}
}  // namespace

InboundMessage MakeHeaderOnlyNotification(mach_msg_id_t id) {
    return Notification(id, sizeof(mach_msg_header_t));
}

InboundMessage MakeNoSendersNotification(mach_port_mscount_t mscount) {
    InboundMessage m =
        Notification(MACH_NOTIFY_NO_SENDERS, offsetof(mach_no_senders_notification_t, trailer));
    bytes::ByteWriter w(m.bytes.data(), m.bytes.size());
    w.Write(offsetof(mach_no_senders_notification_t, NDR), NDR_record);
    w.Write(offsetof(mach_no_senders_notification_t, not_count), mscount);
    return m;
}

}  // namespace tovra::mach
