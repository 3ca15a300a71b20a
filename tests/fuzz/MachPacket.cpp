/*
 * Builds the raw bytes and descriptor sets that the Mach packet harness and its tests write into a
 * port's connection. Messages are laid out byte for byte in host layout: a header, then for
 * complex ones a descriptor count, the descriptors and filler. AttachedFds turns one kind byte per
 * descriptor into an open file descriptor, and closes it and any other end when it goes out of
 * scope. SendPacket then sends bytes and descriptors in one sendmsg, so the descriptors must still
 * be open when it is called.
 */
#include "MachPacket.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

namespace tovra_fuzz {

namespace {

// Region sizes chosen by the bits above the kind in a kind byte, modulo eight:
// FdSpec(kSealedMemfd, kSize100) is 0x11, so kind 1 and index 2, a 100-byte memfd.
constexpr uint32_t kSizes[] = {0, 1, 100, 4096, 4097, 1u << 20, (1u << 20) + 4096, 4147200};
constexpr uint32_t kCarried = 1;  // a name field whose right travels as a descriptor

// Returns a memfd of SIZE bytes with SEALS added, or -1 with nothing left open. The size is set
// before sealing, since a grow seal would refuse the ftruncate from zero.
int Memfd(uint32_t size, int seals) {
    const int fd = memfd_create("tovra-fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (ftruncate(fd, size) != 0 || (seals && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Copies sizeof(T) bytes, padding included, so the output has exactly the in-memory layout the
// receiver reads.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// msgh_size counts the header plus the body; the remote port and other fields stay zero from the
// value-initialised header.
std::vector<uint8_t> Packet(mach_msg_bits_t bits, mach_port_t local, mach_msg_id_t id,
                            const std::vector<uint8_t>& body) {
    mach_msg_header_t h{};
    h.msgh_bits = bits;
    h.msgh_size = mach_msg_size_t(sizeof(h) + body.size());
    h.msgh_local_port = local;
    h.msgh_id = id;
    std::vector<uint8_t> out;
    Append(out, h);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The address stays zero: the seeds send the region's memory as an attached memfd of the same
// size. pad1 set to 1 is the pooled mark.
std::vector<uint8_t> Region(uint32_t size, bool pooled) {
    mach_msg_ool_descriptor_t d{};
    d.copy = MACH_MSG_VIRTUAL_COPY;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    d.pad1 = pooled ? 1 : 0;
    d.size = size;
    std::vector<uint8_t> out;
    Append(out, d);
    return out;
}

std::vector<uint8_t> PortRight(mach_msg_type_name_t disposition) {
    mach_msg_port_descriptor_t d{};
    d.name = kCarried;
    d.disposition = uint8_t(disposition);
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    std::vector<uint8_t> out;
    Append(out, d);
    return out;
}

// The count comes from the vector: two descriptors and 8 inline bytes give a count of 2, both
// descriptors in order, then 8 bytes of 0x5A.
std::vector<uint8_t> Complex(std::vector<std::vector<uint8_t>> descriptors, size_t inlineBytes) {
    std::vector<uint8_t> body;
    Append(body, mach_msg_body_t{uint32_t(descriptors.size())});
    for (const auto& d : descriptors)
        body.insert(body.end(), d.begin(), d.end());
    body.resize(body.size() + inlineBytes, 0x5A);
    return body;
}

}  // namespace

// Pair kinds keep the unattached end in kept_ so the attached one stays connected; a kind whose
// call fails adds nothing, so Fds() can be shorter than KINDS. Only the memfd kinds use the size.
AttachedFds::AttachedFds(const std::vector<uint8_t>& kinds) {
    for (uint8_t kindAndSize : kinds) {
        const uint32_t size = kSizes[(kindAndSize >> 3) % std::size(kSizes)];
        int fd = -1;
        int pair[2] = {-1, -1};
        switch (FdKind(kindAndSize & 7)) {
            case kRight:
                if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
                    fd = pair[0];
                    kept_.push_back(pair[1]);
                }
                break;
            case kSealedMemfd:
                fd = Memfd(size, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
                break;
            case kPooledMemfd:
                fd = Memfd(size, F_SEAL_SHRINK | F_SEAL_GROW);
                break;
            case kPlainMemfd:
                fd = Memfd(size, 0);
                break;
            case kPipe:
                if (pipe2(pair, O_CLOEXEC) == 0) {
                    fd = pair[0];
                    kept_.push_back(pair[1]);
                }
                break;
            case kStreamSocket:
            case kDatagramSocket:
                if (socketpair(AF_UNIX,
                               ((kindAndSize & 7) == kStreamSocket ? SOCK_STREAM : SOCK_DGRAM) |
                                   SOCK_CLOEXEC,
                               0, pair) == 0) {
                    fd = pair[0];
                    kept_.push_back(pair[1]);
                }
                break;
            case kEventFd:
                fd = eventfd(0, EFD_CLOEXEC);
                break;
        }
        if (fd >= 0) fds_.push_back(fd);
    }
}

// Closes this process's copies; descriptors already sent with SCM_RIGHTS are separate references
// held by the receiving side.
AttachedFds::~AttachedFds() {
    for (int fd : fds_)
        close(fd);
    for (int fd : kept_)
        close(fd);
}

// MSG_DONTWAIT keeps a full connection from blocking the run and MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE; the result is dropped.
void SendPacket(int socket, std::span<const uint8_t> packet, const std::vector<int>& list) {
    // Room for kMaxPacketFds + 1 descriptors; msg_controllen below covers only those in LIST, and
    // an empty list sends no control data at all.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxPacketFds + 1))] = {};
    iovec iov{const_cast<uint8_t*>(packet.data()), packet.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (!list.empty()) {
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * list.size());
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * list.size());
        std::memcpy(CMSG_DATA(c), list.data(), sizeof(int) * list.size());
    }
    (void)sendmsg(socket, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Message id 3, no local port, one region descriptor and 8 filler bytes; the caller attaches the
// memfd.
std::vector<uint8_t> RegionPacket(uint32_t size, bool pooled) {
    return Packet(MACH_MSGH_BITS_COMPLEX, 0, 3, Complex({Region(size, pooled)}, 8));
}

// The harness takes how modulo its six receive buffers and sets MACH_RCV_LARGE from bit 0x80: 0x84
// gives buffer 0 with MACH_RCV_LARGE, 4 gives buffer 4 without. The kinds match the reply right
// and descriptors in count, kind and size, for example kSizeMiB with Region(1u << 20, true).
std::vector<PacketSeed> WellFormedPackets() {
    const mach_msg_bits_t complex = MACH_MSGH_BITS_COMPLEX;
    // Send-once disposition for the local port, used with kCarried as the local name and an
    // attached kRight socket.
    const mach_msg_bits_t replyOnce = MACH_MSGH_BITS(0u, MACH_MSG_TYPE_PORT_SEND_ONCE);
    return {
        {4, {}, Packet(0, 0, 5, {})},
        {4, {}, Packet(0, 0, 7, std::vector<uint8_t>(40, 1))},
        {4, {FdSpec(kRight, 0)}, Packet(replyOnce, kCarried, 1986, {})},
        {0x84,
         {FdSpec(kRight, 0), FdSpec(kSealedMemfd, kSize100)},
         Packet(complex, 0, 1988,
                Complex({PortRight(MACH_MSG_TYPE_PORT_SEND), Region(100, false)}, 8))},
        {4,
         {FdSpec(kRight, 0), FdSpec(kPooledMemfd, kSizeMiB)},
         Packet(complex | replyOnce, kCarried, 3, Complex({Region(1u << 20, true)}, 100))},
        {3,
         {FdSpec(kPooledMemfd, kSizeFrame)},
         Packet(complex, 0, 3, Complex({Region(4147200, true)}, 100))},
        {4,
         {FdSpec(kRight, 0), FdSpec(kRight, 0)},
         Packet(
             complex, 0, 1993,
             Complex({PortRight(MACH_MSG_TYPE_PORT_SEND_ONCE), PortRight(MACH_MSG_TYPE_PORT_SEND)},
                     16))},
    };
}

}  // namespace tovra_fuzz
