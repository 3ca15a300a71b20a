// The Mach layer between processes: rights in messages, death notices, out-of-line copies,
// time-outs, a server on a port set, and packets from a peer that does not follow the rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "PeerProcess.h"
#include "TestMessages.h"

using namespace machtest;

namespace {

class MachCrossProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tovra-mach-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/svc";
        service_ = ListenAt(path_);
        ASSERT_TRUE(MACH_PORT_VALID(service_));
    }
    void TearDown() override {
        mach_port_destroy(mach_task_self(), service_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    std::unique_ptr<PeerProcess> Spawn(const std::string& role) {
        return std::make_unique<PeerProcess>(TOVRA_MACH_PEER,
                                             std::vector<std::string>{role, path_});
    }

    // Waits for the peer's hello and returns the first right it carried (if any).
    mach_port_t AwaitHello() {
        AnyRcv r;
        EXPECT_EQ(Receive(service_, r, 10000), MACH_MSG_SUCCESS);
        EXPECT_EQ(r.header.msgh_id, kHello);
        if (!(r.header.msgh_bits & MACH_MSGH_BITS_COMPLEX)) return MACH_PORT_NULL;
        second_ = r.ports.msg.ports[1].name;
        return r.ports.msg.ports[0].name;
    }

    std::string dir_, path_;
    mach_port_t service_ = MACH_PORT_NULL;
    mach_port_t second_ = MACH_PORT_NULL;
};

int CountMappings(const std::string& what) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        n += line.find(what) != std::string::npos;
    return n;
}

}  // namespace

TEST_F(MachCrossProcess, NoSendersAfterTheOnlySenderIsKilled) {
    ASSERT_EQ(mach_port_request_notification(mach_task_self(), service_, MACH_NOTIFY_NO_SENDERS, 1,
                                             service_, MACH_MSG_TYPE_MAKE_SEND_ONCE, nullptr),
              KERN_SUCCESS);
    auto peer = Spawn("hold-send");
    AwaitHello();
    AnyRcv r;
    EXPECT_EQ(Receive(service_, r, 100), MACH_RCV_TIMED_OUT);  // the sender is still there
    peer->Kill();
    ASSERT_EQ(Receive(service_, r, 5000), MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header.msgh_id, MACH_NOTIFY_NO_SENDERS);
    EXPECT_EQ(r.header.msgh_local_port, service_);
}

TEST_F(MachCrossProcess, SendOnceNoticeWhenItsHolderDies) {
    auto peer = Spawn("hold-send-once");
    mach_port_t peerPort = AwaitHello();
    ASSERT_TRUE(MACH_PORT_VALID(peerPort));
    mach_port_t events = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &events), KERN_SUCCESS);
    ASSERT_EQ(SendPort(peerPort, 1, events, MACH_MSG_TYPE_MAKE_SEND_ONCE), MACH_MSG_SUCCESS);
    AnyRcv r;
    ASSERT_EQ(Receive(service_, r, 10000), MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header.msgh_id, kGotRight);
    EXPECT_EQ(Receive(events, r, 100), MACH_RCV_TIMED_OUT);
    peer->Kill();
    ASSERT_EQ(Receive(events, r, 5000), MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header.msgh_id, MACH_NOTIFY_SEND_ONCE);
    EXPECT_EQ(r.header.msgh_local_port, events);
    // The peer's port is gone with it: once it is reaped, its send right is dead.
    peer->Wait();
    EXPECT_EQ(SendValue(peerPort, 1, 1), MACH_SEND_INVALID_DEST);
    mach_port_deallocate(mach_task_self(), peerPort);
    mach_port_destroy(mach_task_self(), events);
}

class MachOutOfLine : public MachCrossProcess, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MachOutOfLine, ReceiverGetsTheBytesAsTheyWereAtSendTime) {
    const uint32_t size = GetParam();
    auto peer = Spawn("ool-check");
    mach_port_t peerPort = AwaitHello();
    vm_address_t buf = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &buf, size, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    std::memset(reinterpret_cast<void*>(buf), 0x11, size);
    ASSERT_EQ(SendRegion(peerPort, reinterpret_cast<void*>(buf), size, 3), MACH_MSG_SUCCESS);
    std::memset(reinterpret_cast<void*>(buf), 0x22, size);  // the sender reuses its buffer at once
    AnyRcv r;
    ASSERT_EQ(Receive(service_, r, 10000), MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header.msgh_id, kOolReport);
    EXPECT_EQ(r.value.msg.value,
              kSawOriginal | kPageAligned | kDeallocated | kSecondDeallocRefused);
    EXPECT_EQ(peer->Wait(), 0);
    EXPECT_EQ(vm_deallocate(mach_task_self(), buf, size), KERN_SUCCESS);
    mach_port_deallocate(mach_task_self(), peerPort);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MachOutOfLine, ::testing::Values(1u, 4096u, 12345u, 4147200u));

TEST_F(MachCrossProcess, SendTimesOutAgainstAReceiverThatDoesNotRead) {
    auto peer = Spawn("sink");
    mach_port_t peerPort = AwaitHello();
    int sent = 0;
    mach_msg_return_t r = MACH_MSG_SUCCESS;
    while (sent < 1000 && (r = SendValue(peerPort, 1, sent, MACH_MSG_TYPE_COPY_SEND, MACH_PORT_NULL,
                                         0, MACH_SEND_TIMEOUT, 15)) == MACH_MSG_SUCCESS)
        ++sent;
    EXPECT_EQ(r, MACH_SEND_TIMED_OUT);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 64);  // a bounded queue, not an unbounded buffer
    std::printf("queued before the time-out: %d messages\n", sent);
    // Pictures to a receiver that does not read: every send gives up, and the sender's pooled
    // buffers stay bounded.
    std::vector<uint8_t> picture(4147200, 0x33);
    OolMsg m = RegionMessage(peerPort, 3, picture.data(), uint32_t(picture.size()));
    const int fds = CountOpenFds();
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(mach_msg(&m.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof(m), 0, 0, 5, 0),
                  MACH_SEND_TIMED_OUT);
    EXPECT_LE(CountOpenFds(), fds + 20);
    EXPECT_LE(CountMappings("tovra-ool"), 40);
    // Once the receiver is gone the destination is dead, not slow.
    peer->Kill();
    peer->Wait();
    EXPECT_EQ(SendValue(peerPort, 1, 0, MACH_MSG_TYPE_COPY_SEND, MACH_PORT_NULL, 0,
                        MACH_SEND_TIMEOUT, 15),
              MACH_SEND_INVALID_DEST);
    mach_port_deallocate(mach_task_self(), peerPort);
}

TEST_F(MachCrossProcess, ServerOnAPortSetAnswersEveryMember) {
    auto peer = Spawn("server");
    mach_port_t first = AwaitHello();
    mach_port_t second = second_;
    ASSERT_TRUE(MACH_PORT_VALID(first));
    ASSERT_TRUE(MACH_PORT_VALID(second));
    mach_port_t reply = mig_get_reply_port();
    int32_t value = 1;
    for (mach_port_t to : {first, second, first}) {
        AnyRcv r{};
        auto& m = reinterpret_cast<ValueMsg&>(r);
        m.header = RequestHeader(to, reply, kAdd);
        m.ndr = NDR_record;
        m.value = value;
        ASSERT_EQ(mach_msg(&m.header, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT,
                           sizeof(ValueMsg), sizeof(r), reply, 5000, MACH_PORT_NULL),
                  MACH_MSG_SUCCESS);
        EXPECT_EQ(r.header.msgh_id, kAdd + 100);
        EXPECT_EQ(r.value.msg.value, value + 1000);
        EXPECT_EQ(MACH_MSGH_BITS_LOCAL(r.header.msgh_bits), MACH_MSG_TYPE_PORT_SEND_ONCE);
        ++value;
    }
    // An id the server does not know is answered with MIG_BAD_ID.
    AnyRcv r{};
    auto& m = reinterpret_cast<ValueMsg&>(r);
    m.header = RequestHeader(second, reply, 777);
    ASSERT_EQ(mach_msg(&m.header, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT, sizeof(ValueMsg),
                       sizeof(r), reply, 5000, MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header.msgh_id, 877);
    EXPECT_EQ(r.header.msgh_size, sizeof(mig_reply_error_t));
    EXPECT_EQ(r.error.RetCode, MIG_BAD_ID);
    mach_port_deallocate(mach_task_self(), first);
    mach_port_deallocate(mach_task_self(), second);
}

namespace {

// Sends one raw packet with the given descriptors attached.
void SendRaw(int sock, const void* data, size_t size, std::vector<int> fds = {}) {
    ASSERT_TRUE(SendPacket(sock, data, size, fds));
}

int SealedMemfd(size_t size, bool seal) {
    int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    if (seal) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return fd;
}

}  // namespace

TEST_F(MachCrossProcess, MalformedPacketsFromAPeerAreDropped) {
    AnyRcv r;
    ASSERT_EQ(Receive(service_, r, 0), MACH_RCV_TIMED_OUT);  // accept nothing yet
    const int fdsBefore = CountOpenFds();
    int sock = ConnectRaw(path_);
    ASSERT_GE(sock, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);

    struct Packet {
        uint32_t words[16];
        size_t size;
        std::vector<int> fds;
    };
    const uint32_t complexBit = MACH_MSGH_BITS_COMPLEX;
    const uint32_t portDesc = MACH_MSG_TYPE_PORT_SEND << 16;  // disposition byte 10, type 0
    const uint32_t oolType = 1u << 24;                        // type byte 11
    int unsealed = SealedMemfd(4096, false), small = SealedMemfd(4096, true);
    const std::vector<Packet> bad = {
        {{0, 10}, 10, {}},                        // shorter than a header
        {{0, 100, 0, 0, 0, 1}, 24, {}},           // size field disagrees
        {{0, 28, 0, 0, 0, 1, 0}, 26, {}},         // not a multiple of 4
        {{0, 24, 5, 0, 0, 1}, 24, {}},            // a remote port on the wire
        {{0, 24, 0, 0, 0, 1}, 24, {pipeFds[0]}},  // a descriptor nobody names
        {{MACH_MSG_TYPE_PORT_SEND << 8, 24, 0, 1, 0, 1}, 24, {pipeFds[0]}},  // reply: no socket
        {{complexBit, 28, 0, 0, 0, 1, 1000}, 28, {}},               // descriptor count too large
        {{complexBit, 40, 0, 0, 0, 1, 1, 1, 0, portDesc}, 40, {}},  // a right without a socket
        {{complexBit, 40, 0, 0, 0, 1, 1, 0, 0, 9u << 24}, 40, {}},  // unknown descriptor type
        {{complexBit, 44, 0, 0, 0, 1, 1, 0, 0, oolType, 4096}, 44, {unsealed}},    // unsealed
        {{complexBit, 44, 0, 0, 0, 1, 1, 0, 0, oolType, 8192}, 44, {small}},       // too short
        {{complexBit, 44, 0, 0, 0, 1, 1, 0, 0, oolType, 4096}, 44, {pipeFds[0]}},  // not memory
    };
    for (const Packet& p : bad)
        SendRaw(sock, p.words, p.size, p.fds);
    const uint32_t good[8] = {0, 32, 0, 0, 0, 77, 5, 6};
    SendRaw(sock, good, sizeof(good));

    ASSERT_EQ(Receive(service_, r, 2000), MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header.msgh_id, 77);
    EXPECT_EQ(r.header.msgh_size, 32u);
    EXPECT_EQ(Receive(service_, r, 50), MACH_RCV_TIMED_OUT);
    for (int fd : {sock, pipeFds[0], pipeFds[1], unsealed, small})
        close(fd);
    EXPECT_EQ(Receive(service_, r, 50), MACH_RCV_TIMED_OUT);  // connection closed: nothing else
    EXPECT_EQ(CountOpenFds(), fdsBefore);  // every descriptor of a dropped packet was closed
}

// A region marked as lent pages is shared by every receiver: without a seal against writing, or
// smaller than the pooled size, it is dropped; sealed and large enough it arrives.
TEST_F(MachCrossProcess, LentRegionMustBeSealedAgainstWriting) {
    AnyRcv r;
    ASSERT_EQ(Receive(service_, r, 0), MACH_RCV_TIMED_OUT);  // accept nothing yet
    int sock = ConnectRaw(path_);
    ASSERT_GE(sock, 0);
    const uint32_t size = kTovraPooledOutOfLine;
    const int memfd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_EQ(ftruncate(memfd, size), 0);
    ASSERT_EQ(fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    const uint32_t lentRegion = (1u << 24) | (2u << 16);  // type byte 11, marker byte 10
    uint32_t words[11] = {MACH_MSGH_BITS_COMPLEX, 44, 0, 0, 0, 1, 1, 0, 0, lentRegion, size};
    SendRaw(sock, words, sizeof(words), {memfd});
    EXPECT_EQ(Receive(service_, r, 100), MACH_RCV_TIMED_OUT);
    ASSERT_EQ(fcntl(memfd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
    words[10] = 4096;
    SendRaw(sock, words, sizeof(words), {memfd});
    EXPECT_EQ(Receive(service_, r, 100), MACH_RCV_TIMED_OUT);
    words[10] = size;
    SendRaw(sock, words, sizeof(words), {memfd});
    ASSERT_EQ(Receive(service_, r, 2000), MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header.msgh_id, 1);
    mach_msg_destroy(&r.header);
    close(memfd);
    close(sock);
}
