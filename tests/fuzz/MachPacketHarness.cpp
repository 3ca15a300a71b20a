// The Mach layer's receive path: one packet with its ancillary descriptors, as any process of
// the user can write it into a port's connection, then received with a buffer and options the
// input chooses. Rules: nothing crashes; a received message fits its buffer and names only
// memory that can be read; one packet yields at most one message; no descriptor is leaked.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <mach/mach.h>
#include <mach/port_fd.h>

#include "FuzzInput.h"
#include "FuzzTargets.h"
#include "MachPacket.h"

namespace tovra_fuzz {

namespace {

// A receive right with a listener, and one raw connection to it, made again whenever the port
// drops it (an empty packet reads as the sender's end of the connection).
struct Endpoint {
    mach_port_t port = MACH_PORT_NULL;
    sockaddr_un address{};
    socklen_t length = 0;
    int sender = -1;
    int baseline = 0;  // open descriptors with the connection accepted
};

void ReceiveOne(mach_port_t port, uint8_t how);
int OpenDescriptors();

void Connect(Endpoint& e) {
    if (e.sender >= 0) close(e.sender);
    e.sender = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(e.sender, reinterpret_cast<sockaddr*>(&e.address), e.length) != 0)
        Broken("endpoint connect");
    ReceiveOne(e.port, 0);  // accepts the connection
    e.baseline = OpenDescriptors();
}

Endpoint& TheEndpoint() {
    static Endpoint e = [] {
        Endpoint made;
        made.address.sun_family = AF_UNIX;
        const std::string name = "tovra-fuzz-mach-" + std::to_string(getpid());
        std::memcpy(made.address.sun_path + 1, name.data(), name.size());
        made.length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<sockaddr*>(&made.address), made.length) != 0 ||
            listen(listener, 4) != 0 ||
            tovra_mach_receive_from_listener(listener, &made.port) != KERN_SUCCESS)
            Broken("endpoint set-up");
        Connect(made);
        return made;
    }();
    return e;
}

bool HungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
}

// Every descriptor of the process: run libFuzzer with -print_funcs=0, or the pipes of the
// symbolizer it starts to name new functions count too.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Descriptors a receiver handed back on our connection (released pooled regions).
void DrainReturns(int fd) {
    for (int i = 0; i < 64; ++i) {
        char data[16];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        iovec iov{data, sizeof(data)};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        if (recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0) return;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t k = 0; k < n; ++k) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
                close(received);
            }
        }
    }
}

// Reads every page of each out-of-line region and counts the descriptors.
void CheckReceived(const mach_msg_header_t* h, size_t buffer) {
    TOVRA_FUZZ_CHECK(h->msgh_size + sizeof(mach_msg_trailer_t) <= buffer);
    if (!(h->msgh_bits & MACH_MSGH_BITS_COMPLEX)) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(h);
    mach_msg_body_t body;
    std::memcpy(&body, bytes + sizeof(*h), sizeof(body));
    TOVRA_FUZZ_CHECK(body.msgh_descriptor_count <= kTovraMaxDescriptors);
    size_t off = sizeof(mach_msg_base_t);
    for (uint32_t i = 0; i < body.msgh_descriptor_count; ++i) {
        mach_msg_type_descriptor_t t;
        TOVRA_FUZZ_CHECK(off + sizeof(t) <= h->msgh_size);
        std::memcpy(&t, bytes + off, sizeof(t));
        if (t.type == MACH_MSG_OOL_DESCRIPTOR) {
            mach_msg_ool_descriptor_t d;
            TOVRA_FUZZ_CHECK(off + sizeof(d) <= h->msgh_size);
            std::memcpy(&d, bytes + off, sizeof(d));
            const auto* p = static_cast<const volatile uint8_t*>(d.address);
            TOVRA_FUZZ_CHECK(d.size == 0 || p != nullptr);
            uint8_t sum = 0;
            for (uint32_t at = 0; at < d.size; at += 4096)
                sum = uint8_t(sum + p[at]);
            if (d.size) sum = uint8_t(sum + p[d.size - 1]);
            (void)sum;
            off += sizeof(d);
        } else {
            TOVRA_FUZZ_CHECK(t.type == MACH_MSG_PORT_DESCRIPTOR);
            off += sizeof(mach_msg_port_descriptor_t);
        }
    }
}

// Receives what the packet became, as a receiver with the input's buffer and options would.
void ReceiveOne(mach_port_t port, uint8_t how) {
    static const mach_msg_size_t kBuffers[] = {24, 32, 60, 152, 1024, kTovraMaxInlineMessage + 64};
    alignas(8) static uint8_t buffer[kTovraMaxInlineMessage + 64];
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    const mach_msg_size_t size = kBuffers[how % std::size(kBuffers)];
    const bool large = how & 0x80;
    mach_msg_return_t r =
        mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT | (large ? MACH_RCV_LARGE : 0), 0, size, port,
                 0, MACH_PORT_NULL);
    if (r == MACH_RCV_TOO_LARGE && large) {
        TOVRA_FUZZ_CHECK(h->msgh_size > size && h->msgh_size <= sizeof(buffer));
        r = mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof(buffer), port, 0,
                     MACH_PORT_NULL);
        TOVRA_FUZZ_CHECK(r == MACH_MSG_SUCCESS);
    }
    if (r == MACH_MSG_SUCCESS) {
        CheckReceived(h, r == MACH_MSG_SUCCESS && !large ? size : sizeof(buffer));
        mach_msg_destroy(h);
    } else {
        TOVRA_FUZZ_CHECK(r == MACH_RCV_TIMED_OUT || r == MACH_RCV_TOO_LARGE);
    }
    // One packet, at most one message.
    TOVRA_FUZZ_CHECK(mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof(buffer), port, 0,
                              MACH_PORT_NULL) == MACH_RCV_TIMED_OUT);
}

}  // namespace

void RunMachPacket(const uint8_t* data, size_t size) {
    Endpoint& e = TheEndpoint();
    FuzzInput in(data, size);
    const uint8_t how = in.Byte();
    const uint8_t fdCount = in.Byte() % (kMaxPacketFds + 2);
    std::vector<uint8_t> kinds;
    for (uint8_t i = 0; i < fdCount; ++i)
        kinds.push_back(in.Byte());
    const std::span<const uint8_t> packet = in.Bytes(kTovraMaxInlineMessage + 16);
    {
        AttachedFds fds(kinds);
        SendPacket(e.sender, packet, fds);
    }
    ReceiveOne(e.port, how);
    DrainReturns(e.sender);
    if (HungUp(e.sender)) Connect(e);
    TOVRA_FUZZ_CHECK(OpenDescriptors() == e.baseline);
}

std::vector<Input> MachPacketSeeds() {
    std::vector<Input> seeds;
    for (const PacketSeed& s : WellFormedPackets()) {
        Input in = {s.how, uint8_t(s.kinds.size())};
        in.insert(in.end(), s.kinds.begin(), s.kinds.end());
        in.insert(in.end(), s.packet.begin(), s.packet.end());
        seeds.push_back(std::move(in));
    }
    return seeds;
}

}  // namespace tovra_fuzz
