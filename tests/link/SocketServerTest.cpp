// The connection transport against a real TCP peer on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <posix/UniqueFd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "LinkTestUtil.h"
#include "ManualClock.h"
#include "TestServer.h"
#include "app/link/CSocketServer.h"
#include "common/ClockAndErrors.h"

using linktest::TakeError;
using wire::Bytes;

namespace {

// Records what the connection reports, in order.
class Recorder : public MClientNetCallBack {
public:
    void ClientNetConnected(CClientNet*) override { Add("connected"); }
    void ClientNetConnectionFailed(CClientNet*) override { Add("failed"); }
    void ClientNetDisconnected(CClientNet*) override { Add("disconnected"); }
    void ClientNetData(CClientNet*, wire::Header* msg) override {
        const auto bytes = wire::MessageBytes(msg);
        std::lock_guard<std::mutex> g(m_);
        messages_.emplace_back(bytes.begin(), bytes.end());
        events_.push_back("data");
        cv_.notify_all();
    }
    void ClientNetUsbPeer(const uint8_t*, wire::PeerType, uint8_t*) override { Add("usb"); }

    bool WaitEnded(double seconds = 5.0) {
        return linktest::WaitFor(m_, cv_, seconds, [this] {
            for (const auto& e : events_)
                if (e == "failed" || e == "disconnected") return true;
            return false;
        });
    }
    bool WaitMessages(size_t n, double seconds = 5.0) {
        return linktest::WaitFor(m_, cv_, seconds, [&] { return messages_.size() >= n; });
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    std::vector<Bytes> messages() {
        std::lock_guard<std::mutex> g(m_);
        return messages_;
    }

private:
    void Add(const char* e) {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<Bytes> messages_;
};

const uint8_t kUid[16] = {0x42, 1, 2, 3};

class SocketServerTest : public ::testing::Test {
protected:
    void SetUp() override { TakeError(); }
    // Connects a transport with `timeout` to the test server and accepts it.
    std::unique_ptr<CSocketServer> Open(double timeout = 0,
                                        const LinkClock& clock = LinkClock::System()) {
        auto s = std::make_unique<CSocketServer>(&rec, timeout, clock);
        EXPECT_TRUE(s->Connect(server.address(), kUid));
        EXPECT_TRUE(server.Accept());
        return s;
    }
    // Moves `clock` past the silence time-out until the connection ends; repeated because a
    // step may land before the thread noted the time of the last message.
    bool AdvanceUntilEnded(ManualClock& clock, double step) {
        for (int i = 0; i < 20; ++i) {
            clock.Advance(step);
            if (rec.WaitEnded(0.5)) return true;
        }
        return false;
    }

    ManualClock clock;  // declared first: outlives the transports made with it
    Recorder rec;
    TestServer server;
};

Bytes Message(uint8_t type, size_t length) {
    Bytes b(length, 0xA5);
    const wire::Header h = wire::Header::Make(uint32_t(length), type);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

}  // namespace

TEST_F(SocketServerTest, OneMessageThenClose) {
    auto s = Open();
    EXPECT_EQ(std::memcmp(s->uid, kUid, 16), 0);
    EXPECT_FALSE(s->usb);
    const Bytes msg = wire::MakeCamButton(5, 3);
    ASSERT_TRUE(server.SendAll(msg));
    server.Close();
    ASSERT_TRUE(rec.WaitEnded());
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"connected", "data", "disconnected"}));
    EXPECT_EQ(rec.messages(), std::vector<Bytes>{msg});
    EXPECT_EQ(TakeError(), "");
}

TEST_F(SocketServerTest, OneByteAtATime) {
    auto s = Open();
    const Bytes msg = wire::MakeVideoSize(1920, 1080);
    for (uint8_t b : msg) {
        ASSERT_TRUE(server.SendAll({&b, 1}));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Bytes next = wire::MakeVideoAck(1.5f);
    ASSERT_TRUE(server.SendAll(next));
    ASSERT_TRUE(rec.WaitMessages(2));
    EXPECT_EQ(rec.messages(), (std::vector<Bytes>{msg, next}));
}

TEST_F(SocketServerTest, BackToBackMessagesAreSplit) {
    auto s = Open();
    Bytes stream;
    const Bytes parts[] = {wire::MakeHeaderOnly(wire::kHmdQuery),
                           Message(wire::kLastMsgType + 1, 9), wire::MakeVideoAck(2.f),
                           Message(0, 4)};
    for (const Bytes& p : parts)
        stream.insert(stream.end(), p.begin(), p.end());
    ASSERT_TRUE(server.SendAll(stream));
    ASSERT_TRUE(rec.WaitMessages(4));
    EXPECT_EQ(rec.messages(), std::vector<Bytes>(std::begin(parts), std::end(parts)));
}

TEST_F(SocketServerTest, LengthBelowFourIsAHeaderAlone) {
    auto s = Open();
    const Bytes tiny = {0x01, 0, 0, 0x0D};  // type 13, length 1
    const Bytes next = wire::MakeCamButton(1, 1);
    Bytes stream = tiny;
    stream.insert(stream.end(), next.begin(), next.end());
    ASSERT_TRUE(server.SendAll(stream));
    ASSERT_TRUE(rec.WaitMessages(2));
    EXPECT_EQ(rec.messages(), (std::vector<Bytes>{tiny, next}));
}

TEST_F(SocketServerTest, LargestMessageIsDelivered) {
    auto s = Open();
    const Bytes big = Message(wire::kVideoFrame, wire::kMaxMessageLength);
    ASSERT_TRUE(server.SendAll(big));
    ASSERT_TRUE(rec.WaitMessages(1, 10.0));
    EXPECT_EQ(rec.messages().at(0), big);
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"connected", "data"}));
}

TEST_F(SocketServerTest, OneByteTooLongEndsTheConnectionAsFailed) {
    auto s = Open();
    const Bytes tooBig = Message(wire::kVideoFrame, wire::kMaxMessageLength + 1);
    server.SendAll({tooBig.data(), 4});  // the header alone decides
    ASSERT_TRUE(rec.WaitEnded());
    EXPECT_EQ(rec.events(), std::vector<std::string>{"failed"});
    EXPECT_EQ(TakeError(), "q:so:197");
    EXPECT_TRUE(server.ClosedByPeer(2.0));
}

TEST_F(SocketServerTest, LargestLengthFieldEndsTheConnection) {
    auto s = Open();
    ASSERT_TRUE(server.SendAll(wire::MakeHeaderOnly(wire::kVideoFrame)));  // a fine first message
    const Bytes huge = {0xFF, 0xFF, 0xFF, 0x08};
    server.SendAll(huge);
    ASSERT_TRUE(rec.WaitEnded());
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"connected", "data", "failed"}));
}

TEST_F(SocketServerTest, SilenceEndsTheConnectionNormally) {
    auto s = Open(0.5, clock);
    ASSERT_TRUE(AdvanceUntilEnded(clock, 0.6));
    EXPECT_EQ(rec.events(), std::vector<std::string>{"disconnected"});
    EXPECT_TRUE(server.ClosedByPeer(2.0));
}

TEST_F(SocketServerTest, SilenceCountsFromTheLastMessage) {
    auto s = Open(0.6, clock);
    for (int i = 0; i < 4; ++i) {  // 2 s of traffic, never 0.6 s apart
        clock.Advance(0.5);
        ASSERT_TRUE(server.SendAll(wire::MakeVideoAck(float(i))));
        ASSERT_TRUE(rec.WaitMessages(size_t(i) + 1)) << i;  // read, not ended for silence
    }
    ASSERT_TRUE(AdvanceUntilEnded(clock, 0.7));
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"connected", "data", "data", "data", "data",
                                                      "disconnected"}));
}

TEST_F(SocketServerTest, RefusedConnectionFails) {
    uint16_t port;
    sockaddr_in addr;
    {
        TestServer gone;  // a port that was just free and now has no listener
        port = gone.port();
        std::memcpy(&addr, gone.address(), sizeof addr);
    }
    ASSERT_NE(port, 0);
    CSocketServer s(&rec, 0);
    ASSERT_TRUE(s.Connect(reinterpret_cast<sockaddr*>(&addr), kUid));
    ASSERT_TRUE(rec.WaitEnded());
    EXPECT_EQ(rec.events(), std::vector<std::string>{"failed"});
    EXPECT_EQ(TakeError(), "");
}

TEST_F(SocketServerTest, ConnectTwiceIsRefused) {
    auto s = Open();
    EXPECT_FALSE(s->Connect(server.address(), kUid));
}

TEST_F(SocketServerTest, UnsupportedFamilyIsRefused) {
    CSocketServer s(&rec, 0);
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_FALSE(s.Connect(&other, kUid));
    EXPECT_FALSE(s.Connect(nullptr, kUid));
}

TEST_F(SocketServerTest, SendReachesThePeer) {
    auto s = Open();
    ASSERT_TRUE(server.SendAll(wire::MakeHeaderOnly(wire::kPhoneIgnored13)));
    ASSERT_TRUE(rec.WaitMessages(1));
    const Bytes msg = wire::MakeVideoSize(1280, 720);
    EXPECT_TRUE(s->Send(msg.data(), msg.size()));
    EXPECT_EQ(server.Read(msg.size()), msg);
    EXPECT_TRUE(s->Send(msg.data(), 0));
    // Nothing went out for the empty send: the next bytes are the next message.
    const Bytes next = wire::MakeVideoAck(3.f);
    EXPECT_TRUE(s->Send(next.data(), next.size()));
    EXPECT_EQ(server.Read(next.size()), next);
}

TEST_F(SocketServerTest, LargeSendFromSeveralThreads) {
    auto s = Open();
    const Bytes big = Message(wire::kVideoFrame, 1500000);  // more than the socket buffers hold
    std::thread other([&] { EXPECT_TRUE(s->Send(big.data(), big.size())); });
    const Bytes ack = wire::MakeVideoAck(1.f);
    EXPECT_TRUE(s->Send(ack.data(), ack.size()));
    const auto got = server.Read(big.size() + ack.size(), 10.0);
    other.join();
    ASSERT_TRUE(got);
    // Whole messages, never interleaved: one comes first, then the other.
    const bool ackFirst = std::equal(ack.begin(), ack.end(), got->begin());
    const Bytes& first = ackFirst ? ack : big;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got->begin()));
}

TEST_F(SocketServerTest, DestroyingWakesASendWaitingOnAFullBuffer) {
    auto s = Open();
    CSocketServer* raw = s.get();
    const Bytes huge = Message(wire::kVideoFrame, 16 << 20);  // far beyond the socket buffers
    bool sent = true;
    std::thread sender([&] { sent = raw->Send(huge.data(), huge.size()); });
    // Once bytes arrive the send is under way; the peer reads no more, so it soon waits.
    ASSERT_TRUE(server.Read(1));
    s.reset();
    sender.join();
    // Woken by the stop request: not delivered, and not mistaken for a stalled peer (so:144).
    EXPECT_FALSE(sent);
    EXPECT_EQ(TakeError(), "");
}

TEST_F(SocketServerTest, SendAfterTheEndFails) {
    auto s = Open();
    server.Close();
    ASSERT_TRUE(rec.WaitEnded());
    // The thread closes its socket right after the ending callback returns.
    const Bytes msg = wire::MakeVideoAck(1.f);
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !s->Send(msg.data(), msg.size());
        if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(s->Send(msg.data(), msg.size()));
    EXPECT_EQ(TakeError(), "");
}

TEST_F(SocketServerTest, SendAfterPeerResetFailsWithoutReport) {
    auto s = Open(0);
    ASSERT_TRUE(server.SendAll(wire::MakeHeaderOnly(wire::kPhoneIgnored13)));
    ASSERT_TRUE(rec.WaitMessages(1));
    server.Reset();
    // Either the reset is already seen (ended: false) or the send meets it; never a report.
    const Bytes msg = wire::MakeVideoAck(1.f);
    bool failed = false;
    for (int i = 0; i < 50 && !failed; ++i) {
        failed = !s->Send(msg.data(), msg.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(TakeError(), "");
}

namespace {

// A loopback listener whose accept queue is already full: the kernel drops further SYNs, so a
// connection to it stays in SYN-SENT without any traffic leaving the machine.
class FullListener {
public:
    FullListener() {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr_;
        if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr_), len) != 0 ||
            listen(listener_.get(), 0) != 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr_), &len) != 0)
            return;
        // A backlog of 0 holds one connection: this one.
        filler_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        connect(filler_.get(), reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    }
    sockaddr* addr() { return reinterpret_cast<sockaddr*>(&addr_); }

    // True once some socket of this machine waits in SYN-SENT for this listener (bounded).
    bool WaitForSynSent(std::chrono::milliseconds limit) const {
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", unsigned(ntohs(addr_.sin_port)));
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            std::ifstream table("/proc/net/tcp");
            std::string local, remote, state, slot;
            std::string line;
            std::getline(table, line);  // heading
            while (table >> slot >> local >> remote >> state && std::getline(table, line))
                if (remote.ends_with(port) && state == "02") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

private:
    posix::UniqueFd listener_;
    posix::UniqueFd filler_;
    sockaddr_in addr_{};
};

}  // namespace

TEST_F(SocketServerTest, DestroyWhileConnectingIsPrompt) {
    FullListener full;
    auto s = std::make_unique<CSocketServer>(&rec, 0);
    if (!s->Connect(full.addr(), kUid)) GTEST_SKIP();
    ASSERT_TRUE(full.WaitForSynSent(std::chrono::seconds(5)));
    const double start = GetTime();
    s.reset();
    EXPECT_LT(GetTime() - start, 4.0);  // bounded by the connect wait, not by the network
    for (const auto& e : rec.events())
        EXPECT_NE(e, "disconnected");
}

TEST_F(SocketServerTest, DestroyWhileReadingMakesNoEndingCallback) {
    auto s = Open(0);
    ASSERT_TRUE(server.SendAll(wire::MakeHeaderOnly(wire::kPhoneIgnored13)));
    ASSERT_TRUE(rec.WaitMessages(1));
    s.reset();
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"connected", "data"}));
    EXPECT_TRUE(server.ClosedByPeer(2.0));
}
