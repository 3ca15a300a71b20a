// Packets the fuzzer found: descriptors a receiver could not map were let through and failed
// the receive itself (MACH_RCV_BODY_ERROR), which ends a server loop. Such packets are dropped
// like any malformed one; the receiver sees the next good message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <mach/mach.h>
#include <mach/port_fd.h>

#include "MachPacket.h"

namespace tovra_fuzz {
namespace {

// A receive right with a listener and a raw connection to it, as another process has one.
class RawPeer {
public:
    RawPeer() {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string name = "tovra-mach-raw-" + std::to_string(getpid());
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(tovra_mach_receive_from_listener(listener, &port_), KERN_SUCCESS);
        sender_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(sender_, reinterpret_cast<sockaddr*>(&a), len), 0);
    }
    ~RawPeer() {
        close(sender_);
        mach_port_destroy(mach_task_self(), port_);
    }
    int sender() const { return sender_; }

    mach_msg_return_t Receive(mach_msg_header_t* h, mach_msg_size_t size) {
        return mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, size, port_, 0, MACH_PORT_NULL);
    }

private:
    mach_port_t port_ = MACH_PORT_NULL;
    int sender_ = -1;
};

int Memfd(uint32_t size, int seals) {
    const int fd = memfd_create("tovra-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    if (seals) {
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}

int Reopen(int fd, int mode) {
    const int again = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode | O_CLOEXEC);
    close(fd);
    return again;
}

struct BadRegion {
    const char* what;
    uint32_t size;
    bool pooled;
    std::function<int()> make;
};

TEST(MachPacket, RegionsTheReceiverCannotMapAreDropped) {
    constexpr uint32_t kPooled = kTovraPooledOutOfLine;
    const int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    const BadRegion cases[] = {
        {"pooled, write-sealed", kPooled, true, [&] { return Memfd(kPooled, all); }},
        {"pooled, future-write-sealed", kPooled, true,
         [&] { return Memfd(kPooled, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE); }},
        {"pooled, read-only descriptor", kPooled, true,
         [&] { return Reopen(Memfd(kPooled, F_SEAL_SHRINK | F_SEAL_GROW), O_RDONLY); }},
        {"copied, write-only descriptor", 100, false,
         [&] { return Reopen(Memfd(100, all), O_WRONLY); }},
    };
    RawPeer peer;
    for (const BadRegion& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = c.make();
        ASSERT_GE(fd, 0);
        SendPacket(peer.sender(), RegionPacket(c.size, c.pooled), std::vector<int>{fd});
        close(fd);
        // A good message behind it: the receive gets that one, not an error.
        const int good = Memfd(100, all);
        SendPacket(peer.sender(), RegionPacket(100, false), std::vector<int>{good});
        close(good);
        alignas(8) uint8_t buffer[256];
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
        ASSERT_EQ(peer.Receive(h, sizeof(buffer)), MACH_MSG_SUCCESS);
        mach_msg_ool_descriptor_t d;
        std::memcpy(&d, buffer + sizeof(mach_msg_base_t), sizeof(d));
        EXPECT_EQ(d.size, 100u);
        mach_msg_destroy(h);
        EXPECT_EQ(peer.Receive(h, sizeof(buffer)), MACH_RCV_TIMED_OUT);
    }
}

}  // namespace
}  // namespace tovra_fuzz
