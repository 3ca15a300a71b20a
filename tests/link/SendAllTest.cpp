// The shared send-all loop on connected socket pairs: partial sends, a full buffer that stays
// full, a stop request while waiting, and a peer that went away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstdint>
#include <thread>
#include <vector>

#include <posix/SendAll.h>
#include <posix/UniqueFd.h>

namespace {

using posix::SendStatus;
using posix::UniqueFd;

struct Pair {
    UniqueFd a, b;
};

// A stream pair with small buffers, so that large sends are taken in pieces.
Pair StreamPair(bool nonBlocking) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    Pair p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    const int small = 4096;
    setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.b.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (nonBlocking) fcntl(p.a.get(), F_SETFL, fcntl(p.a.get(), F_GETFL) | O_NONBLOCK);
    return p;
}

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 7 + i / 251);
    return v;
}

std::vector<uint8_t> ReadAll(int fd, size_t n) {
    std::vector<uint8_t> out;
    uint8_t chunk[1000];  // smaller than a send, so the sender meets a full buffer
    while (out.size() < n) {
        const ssize_t r = recv(fd, chunk, sizeof chunk, 0);
        if (r <= 0) break;
        out.insert(out.end(), chunk, chunk + r);
    }
    return out;
}

}  // namespace

TEST(SendAll, LargeBufferArrivesWholeOnBlockingAndNonBlockingSockets) {
    for (const bool nonBlocking : {false, true}) {
        Pair p = StreamPair(nonBlocking);
        ASSERT_TRUE(p.a.valid());
        const std::vector<uint8_t> data = Pattern(1 << 20);
        std::vector<uint8_t> got;
        std::thread reader([&] { got = ReadAll(p.b.get(), data.size()); });
        const posix::SendResult r = posix::SendAll(p.a.get(), data.data(), data.size(), 5000);
        reader.join();
        EXPECT_EQ(r.status, SendStatus::kSent) << nonBlocking;
        EXPECT_EQ(r.sent, data.size());
        EXPECT_EQ(got, data) << nonBlocking;
    }
}

TEST(SendAll, NothingToSendIsDone) {
    Pair p = StreamPair(true);
    EXPECT_TRUE(posix::SendAll(p.a.get(), nullptr, 0, 0).ok());
}

TEST(SendAll, FullBufferThatStaysFullIsAStall) {
    Pair p = StreamPair(true);
    const std::vector<uint8_t> data = Pattern(1 << 20);  // nobody reads
    const posix::SendResult r = posix::SendAll(p.a.get(), data.data(), data.size(), 50);
    EXPECT_EQ(r.status, SendStatus::kStalled);
    EXPECT_GT(r.sent, 0u);
    EXPECT_LT(r.sent, data.size());
}

TEST(SendAll, StopDescriptorEndsTheWait) {
    Pair p = StreamPair(true);
    UniqueFd stop(eventfd(0, EFD_CLOEXEC));
    const std::vector<uint8_t> data = Pattern(1 << 20);
    posix::SendResult r;
    // No stall bound: only the stop request can end this send.
    std::thread sender(
        [&] { r = posix::SendAll(p.a.get(), data.data(), data.size(), -1, stop.get()); });
    const uint64_t one = 1;
    ASSERT_EQ(write(stop.get(), &one, sizeof one), ssize_t(sizeof one));
    sender.join();
    EXPECT_EQ(r.status, SendStatus::kStopped);
}

TEST(SendAll, PeerGoneFailsWithoutSignal) {
    Pair p = StreamPair(false);
    p.b.reset();
    const uint8_t byte = 1;
    const posix::SendResult r = posix::SendAll(p.a.get(), &byte, 1);  // SIGPIPE would end us
    EXPECT_EQ(r.status, SendStatus::kFailed);
    EXPECT_EQ(r.error, EPIPE);
}
