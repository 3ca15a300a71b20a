// The peer manager: peer records, connection flows against a real TCP peer, message dispatch
// and audio decoding.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "LinkTestUtil.h"
#include "ManualClock.h"
#include "TestServer.h"
#include "app/link/CClient.h"
#include "common/ClockAndErrors.h"

using linktest::TakeError;
using wire::Bytes;

namespace {

// The engine's place: records every hook, answers camera information like the engine does.
class TestClient : public CClient {
public:
    // Tests that must control time-outs pass a ManualClock; all others use the system clock.
    explicit TestClient(const LinkClock& clock = LinkClock::System())
        : CClient(wire::kPeerDesktop, 1, clock) {}
    // Stop runs here while TestClient's own members still exist; the base destructor would run
    // only after they are destroyed, and hooks still firing would then touch freed members.
    ~TestClient() override { Stop(); }

    // Each event records how many peer records exist at the moment of the hook, e.g. "list:1"
    // after the first announcement.
    void PeerListUpdated() override { Add("list:" + std::to_string(CountPeers())); }
    void PeerDisconnected() override { Add("disconnected:" + std::to_string(CountPeers())); }
    void HandleHmdQueryMsg(CClientNet*, const wire::Header*) override { Add("hmd"); }
    // Answers the way the engine does, with the size of the first entry, or 640×480 when the list
    // is empty. The tests then read the 24-byte VideoSize message from the server.
    void HandleCamInfoMsg(CClientNet* c, const wire::CamInfoMsg* msg) override {
        const auto entries = wire::ParseCamInfo(wire::MessageBytes(&msg->hdr));
        Add("caminfo:" + std::to_string(entries.size()));
        const Bytes answer = wire::MakeVideoSize(entries.empty() ? 640 : entries[0].width,
                                                 entries.empty() ? 480 : entries[0].height);
        Send(c, answer.data(), answer.size());
    }
    void HandleCamButtonMsg(wire::CamButton b, int v) override {
        Add("button:" + std::to_string(b) + "=" + std::to_string(v));
    }
    // Copies the payload and its time under m, so a test can compare them after WaitEvent returns.
    void VideoFrame(uint8_t* data, int length, float time) override {
        std::lock_guard<std::mutex> g(m);
        video.assign(data, data + length);
        videoTime = time;
        events.push_back("video:" + std::to_string(length));
        cv.notify_all();
    }
    // The length is in bytes: a 20 ms mono packet of 960 samples is reported as "audio:1920".
    void AudioFrame(int16_t*, int length) override { Add("audio:" + std::to_string(length)); }
    void HandleVideoAckMsg(const wire::Header*) override { Add("ack"); }
    void HandleMsg5(const wire::Header*) override { Add("type5"); }
    void HandleMsg14(const wire::Header*) override { Add("type14"); }

    // peerList and lock are static, shared by every CClient, so this counts records across
    // clients.
    static size_t CountPeers() {
        std::lock_guard<std::mutex> g(lock);
        return peerList.size();
    }
    // True once the first record with this uid has the given status; a uid that is not listed
    // counts as false.
    bool WaitStatus(const uint8_t* uid, Peer::Status status, double seconds = 5.0) {
        return linktest::WaitFor(m, cv, seconds, [&] {
            std::lock_guard<std::mutex> g(lock);
            for (const auto& p : peerList)
                if (std::memcmp(p->uid, uid, 16) == 0) return p->status == status;
            return false;
        });
    }
    // Matches an event anywhere in the log since the last ClearEvents, not only the newest one.
    bool WaitEvent(const std::string& e, double seconds = 5.0) {
        return linktest::WaitFor(m, cv, seconds, [&] {
            return std::find(events.begin(), events.end(), e) != events.end();
        });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    void ClearEvents() {
        std::lock_guard<std::mutex> g(m);
        events.clear();
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    Bytes video;
    float videoTime = 0;

private:
    // Every hook appends under m and wakes all waiters, which WaitStatus and WaitEvent rely on.
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
        cv.notify_all();
    }
};

const uint8_t kPhone[16] = {0xA1, 0xB2, 0xC3, 0xD4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Only the first byte is set; the other 15 are zero.
const uint8_t kOther[16] = {0x77};

// 256 bytes, the size of the name field that McastPeer reads; EmptyAndShortNames shows a full
// 256-byte name cut to 255 characters.
uint8_t Name[256] = "My Phone";

// Returns a copy taken under the list lock, so the caller can inspect it after the lock is
// released; nullopt when no record has the uid.
std::optional<CClient::Peer> FindPeer(const uint8_t* uid) {
    std::lock_guard<std::mutex> g(CClient::lock);
    for (const auto& p : CClient::peerList)
        if (std::memcmp(p->uid, uid, 16) == 0) return *p;
    return std::nullopt;
}

sockaddr_in V4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is stored in network byte order, as a received address would hold it.
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { TakeError(); }
    void TearDown() override {
        // The client is destroyed first so its threads stop. Then the static list is emptied,
        // because it outlives each client and would otherwise carry records into the next test.
        client.reset();
        std::lock_guard<std::mutex> g(CClient::lock);
        CClient::peerList.clear();
    }
    void Announce(const uint8_t* uid, const sockaddr* addr, const uint8_t* name = Name) {
        // Feeds the announcement straight in, as the multicast listener would.
        client->McastPeer(uid, wire::kPeerAndroid, name, addr);
    }
    // Lists the phone at the test server and connects to it; the phone sends `first`.
    void ConnectToServer(const Bytes& first) {
        Announce(kPhone, server.address());
        ASSERT_TRUE(client->Connect(kPhone));
        // The record stays Connecting until the phone's first message arrives, so this is checked
        // before the server has even accepted.
        EXPECT_EQ(FindPeer(kPhone)->status, CClient::Peer::Connecting);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.SendAll(first));
        ASSERT_TRUE(client->WaitStatus(kPhone, CClient::Peer::Connected));
    }

    ManualClock clock;  // outlives every client a test makes with it
    // Tests that need the ManualClock replace this client. The clock is declared first, so it is
    // destroyed last.
    std::unique_ptr<TestClient> client = std::make_unique<TestClient>();
    TestServer server;
};

}  // namespace

TEST_F(ClientTest, AnnouncementCreatesThenRefreshesARecord) {
    const sockaddr_in a = V4("192.168.1.20", 4699);
    Announce(kPhone, reinterpret_cast<const sockaddr*>(&a));
    auto p = FindPeer(kPhone);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, wire::kPeerAndroid);
    EXPECT_STREQ(p->name, "My Phone");
    EXPECT_EQ(p->status, CClient::Peer::NotConnected);
    EXPECT_EQ(std::memcmp(&p->addr4, &a, sizeof a), 0);
    EXPECT_EQ(client->Events(), std::vector<std::string>{"list:1"});

    // Known uid, new address and name: refreshed, no notification, type kept.
    const sockaddr_in b = V4("192.168.1.21", 4699);
    uint8_t renamed[256] = "Renamed";
    // The kPeerOtherPhone type here must not replace the type already stored.
    client->McastPeer(kPhone, wire::kPeerOtherPhone, renamed,
                      reinterpret_cast<const sockaddr*>(&b));
    // An IPv6 announcement with an empty name fills addr6 and leaves addr4 and the stored name as
    // they were.
    sockaddr_in6 c{};
    c.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::5", &c.sin6_addr);
    c.sin6_scope_id = 7;
    c.sin6_port = htons(4699);
    uint8_t empty[256] = {};
    client->McastPeer(kPhone, wire::kPeerAndroid, empty, reinterpret_cast<const sockaddr*>(&c));
    p = FindPeer(kPhone);
    EXPECT_EQ(p->type, wire::kPeerAndroid);
    EXPECT_STREQ(p->name, "Renamed");
    EXPECT_EQ(std::memcmp(&p->addr4, &b, sizeof b), 0);
    EXPECT_EQ(std::memcmp(&p->addr6, &c, sizeof c), 0);
    EXPECT_EQ(client->Events(), std::vector<std::string>{"list:1"});
}

TEST_F(ClientTest, EmptyAndShortNames) {
    const sockaddr_in a = V4("10.0.0.1", 4699);
    uint8_t empty[256] = {};
    Announce(kPhone, reinterpret_cast<const sockaddr*>(&a), empty);
    EXPECT_STREQ(FindPeer(kPhone)->name, "");
    // A short name from a caller that does not fill 256 bytes is read only up to its end.
    const char shortName[] = "Android";
    client->McastPeer(kOther, wire::kPeerAndroid, reinterpret_cast<const uint8_t*>(shortName),
                      reinterpret_cast<const sockaddr*>(&a));
    EXPECT_STREQ(FindPeer(kOther)->name, "Android");
    // 256 bytes without a terminator: cut, and the record stays terminated.
    uint8_t full[256];
    std::memset(full, 'n', sizeof full);
    Announce(kPhone, reinterpret_cast<const sockaddr*>(&a), full);
    EXPECT_EQ(strnlen(FindPeer(kPhone)->name, 256), 255u);
}

TEST_F(ClientTest, UsbPeerSetsTheFlag) {
    // A USB peer comes with no network address, so addr4 stays all zero.
    client->ClientNetUsbPeer(kPhone, wire::kPeerAndroid, Name);
    const auto p = FindPeer(kPhone);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->usb);
    EXPECT_EQ(p->addr4.sin_family, 0);
}

TEST_F(ClientTest, ConnectUnknownUidFailsAndLeavesTheList) {
    const sockaddr_in a = V4("10.0.0.1", 4699);
    Announce(kOther, reinterpret_cast<const sockaddr*>(&a));
    client->ClearEvents();
    // An unknown uid fails without touching the list: no hook fires and the other record stays.
    EXPECT_FALSE(client->Connect(kPhone));
    EXPECT_EQ(TestClient::CountPeers(), 1u);
    EXPECT_TRUE(client->Events().empty());
}

TEST_F(ClientTest, ConnectWithoutAddressRemovesTheRecord) {
    client->ClientNetUsbPeer(kPhone, wire::kPeerAndroid, Name);
    // A record with no address cannot be dialled; the failed Connect also removes it.
    EXPECT_FALSE(client->Connect(kPhone));
    EXPECT_FALSE(FindPeer(kPhone));
}

TEST_F(ClientTest, FirstMessageMarksConnectedAndCamInfoIsAnswered) {
    const wire::CamInfoEntry sizes[] = {{1280, 720, 0}, {1920, 1080, 0}};
    // The first entry is 1280×720, so that is the size answered.
    ConnectToServer(wire::MakeCamInfo(sizes));
    ASSERT_TRUE(client->WaitEvent("caminfo:2"));
    EXPECT_EQ(FindPeer(kPhone)->status, CClient::Peer::Connected);
    EXPECT_EQ(server.Read(24), wire::MakeVideoSize(1280, 720));
    // Two list notifications: one from the announcement and one from the connection.
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"list:1", "list:1", "caminfo:2"}));
}

TEST_F(ClientTest, ConnectToAConnectedPhoneFailsAndRemovesIt) {
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    // Connecting to an already connected phone fails and drops the record.
    EXPECT_FALSE(client->Connect(kPhone));
    EXPECT_FALSE(FindPeer(kPhone));
}

TEST_F(ClientTest, CamInfoCollectsTheErrorLog) {
    // An error is queued before connecting; handling the cam info takes it, so nothing is pending
    // afterwards.
    MyErr("mc", 124);
    ConnectToServer(wire::MakeCamInfo({}));
    ASSERT_TRUE(client->WaitEvent("caminfo:0"));
    EXPECT_EQ(TakeError(), "");
    // No entries, so the answer falls back to 640×480.
    EXPECT_EQ(server.Read(24), wire::MakeVideoSize(640, 480));
}

TEST_F(ClientTest, DispatchByType) {
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    // First byte 12 is the record length (4-byte header plus 8-byte body), byte 3 is type 0x10,
    // and the two little-endian ints 5 and 3 give "button:5=3".
    const Bytes button = {0x0C, 0, 0, 0x10, 0x05, 0, 0, 0, 0x03, 0, 0, 0};
    const uint8_t h264[] = {0, 0, 0, 1, 0x65, 0x88};
    Bytes stream;
    for (const Bytes& m :
         {button, wire::MakeHeaderOnly(wire::kPhoneIgnored5), wire::MakeVideoAck(1.f),
          wire::MakeHeaderOnly(wire::kPhoneIgnored14), wire::MakeHeaderOnly(wire::kDisco),
          wire::MakeVideoFrame(2.5f, h264), Bytes{0x04, 0, 0, 0x10}})
        stream.insert(stream.end(), m.begin(), m.end());
    ASSERT_TRUE(server.SendAll(stream));
    ASSERT_TRUE(client->WaitEvent("video:6"));
    // The two types with ignored payloads, 5 and 14, and the video ack still reach their own
    // hooks, in stream order.
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"list:1", "list:1", "button:5=3", "type5",
                                                          "ack", "type14", "video:6"}));
    EXPECT_EQ(client->video, Bytes(std::begin(h264), std::end(h264)));
    EXPECT_EQ(client->videoTime, 2.5f);
    EXPECT_EQ(TakeError(), "");
}

TEST_F(ClientTest, HmdQueryIsAnswered) {
    // A header-only type 3 query is answered with a header-only type 4 record.
    ConnectToServer(Bytes{0x04, 0, 0, 0x03});
    EXPECT_EQ(server.Read(4), (Bytes{0x04, 0, 0, 0x04}));
    EXPECT_TRUE(client->WaitEvent("hmd"));
}

TEST_F(ClientTest, UnknownTypesAreReportedAndTheStreamGoesOn) {
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    const uint8_t notForUs[] = {0,
                                wire::kHmdStart,
                                wire::kUnused6,
                                wire::kVideoSize,
                                wire::kUnused12,
                                wire::kUnused15,
                                wire::kLastMsgType + 1,
                                255};
    for (uint8_t type : notForUs) {
        TakeError();
        // An 8-byte record of the unknown type with a 4-byte body, followed by a button whose
        // value is the type. The button arriving shows that the record's length was used to skip
        // to the next one.
        Bytes stream = {0x08, 0, 0, type, 1, 2, 3, 4};
        const Bytes next = wire::MakeCamButton(2, int(type));
        stream.insert(stream.end(), next.begin(), next.end());
        ASSERT_TRUE(server.SendAll(stream));
        ASSERT_TRUE(client->WaitEvent("button:2=" + std::to_string(type))) << int(type);
        // Each unknown record logs exactly one error.
        EXPECT_EQ(TakeError(), "q:cl:133") << int(type);
    }
}

TEST_F(ClientTest, ShortRecordsAreDroppedNotOverread) {
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    Bytes stream;
    // Each record is shorter than its type needs: type 8 with no body, a button (needing 12 bytes)
    // with 8, and type 7 with 4 and with 8 bytes. None may produce an event; the closing button
    // must still arrive.
    for (const Bytes& m :
         {Bytes{0x04, 0, 0, 0x08}, Bytes{0x08, 0, 0, 0x10, 1, 0, 0, 0}, Bytes{0x04, 0, 0, 0x07},
          Bytes{0x08, 0, 0, 0x07, 0, 0, 0, 0}, wire::MakeCamButton(3, 1)})
        stream.insert(stream.end(), m.begin(), m.end());
    ASSERT_TRUE(server.SendAll(stream));
    ASSERT_TRUE(client->WaitEvent("button:3=1"));
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"list:1", "list:1", "button:3=1"}));
}

TEST_F(ClientTest, OpusPacketOf20msYields960Samples) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    int16_t pcm[960];
    // 960 samples at 48 kHz is 20 ms of a 440 Hz tone.
    for (int i = 0; i < 960; ++i)
        pcm[i] = int16_t(8000 * std::sin(i * 2 * M_PI * 440 / 48000));
    uint8_t packet[1500];
    const int n = opus_encode(enc, pcm, 960, packet, sizeof packet);
    opus_encoder_destroy(enc);
    ASSERT_GT(n, 0);

    ConnectToServer(wire::MakeAudioFrame({packet, size_t(n)}));
    ASSERT_TRUE(client->WaitEvent("audio:1920"));
}

// A new connection's audio is a new stream: its first packet decodes as a fresh decoder would
// decode it, not as the continuation of the last phone's sound.
TEST_F(ClientTest, EachConnectionDecodesAudioAfresh) {
    struct Capture : TestClient {
        // length is in bytes, so length / 2 samples are kept.
        void AudioFrame(int16_t* samples, int length) override {
            last.assign(samples, samples + length / 2);
        }
        std::vector<int16_t> last;
    };
    struct Connection : CClientNet {
        // A connection whose Send always succeeds, so hooks can run with no socket.
        bool Send(const void*, size_t) override { return true; }
    };
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<Bytes> packets;
    // Five consecutive 20 ms packets of one continuous tone; a decoder that kept state from the
    // first four would decode the fifth differently from a fresh one.
    for (int p = 0; p < 5; ++p) {
        int16_t pcm[960];
        for (int i = 0; i < 960; ++i)
            pcm[i] = int16_t(8000 * std::sin((p * 960 + i) * 2 * M_PI * 440 / 48000));
        Bytes packet(1500);
        const int n = opus_encode(enc, pcm, 960, packet.data(), int(packet.size()));
        ASSERT_GT(n, 0);
        packet.resize(size_t(n));
        packets.push_back(wire::MakeAudioFrame(packet));
    }
    opus_encoder_destroy(enc);
    // Reference: the last packet decoded alone by a new decoder.
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    std::vector<int16_t> fresh(960);
    const auto payload = wire::Payload(packets.back());
    ASSERT_EQ(opus_decode(dec, payload.data(), opus_int32(payload.size()), fresh.data(), 960, 0),
              960);
    opus_decoder_destroy(dec);

    // The fixture's client is destroyed so capture is the only client.
    client.reset();
    Capture capture;
    Connection first, second;
    capture.ClientNetConnected(&first);
    for (size_t p = 0; p + 1 < packets.size(); ++p)
        capture.ClientNetData(&first, reinterpret_cast<wire::Header*>(packets[p].data()));
    capture.ClientNetConnected(&second);
    capture.ClientNetData(&second, reinterpret_cast<wire::Header*>(packets.back().data()));
    EXPECT_EQ(capture.last, fresh);
}

TEST_F(ClientTest, GarbageOpusHandsNothingOn) {
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    Bytes stream;
    uint32_t seed = 12345;
    // A fixed-seed linear congruential generator makes the junk the same on every run: 200 records
    // of 1 to 1200 bytes each.
    for (int i = 0; i < 200; ++i) {
        Bytes junk(1 + (seed >> 8) % 1200);
        for (auto& b : junk)
            b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
        junk[0] |= 0x03;  // code 3: frame count byte follows, the most demanding parse
        const Bytes m = wire::MakeAudioFrame(junk);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    const Bytes marker = wire::MakeCamButton(4, 9);
    stream.insert(stream.end(), marker.begin(), marker.end());
    ASSERT_TRUE(server.SendAll(stream));
    ASSERT_TRUE(client->WaitEvent("button:4=9", 10.0));
    // Whatever the decoder made of the junk, it never exceeded the 480 ms buffer.
    for (const std::string& e : client->Events()) {
        if (e.rfind("audio:", 0) == 0) {
            // 480 ms at 48 kHz is 23040 samples, which is 46080 bytes at 2 bytes per sample.
            EXPECT_LE(std::stoi(e.substr(6)), 2 * 23040);
        }
    }
}

TEST_F(ClientTest, PhoneClosingRemovesTheRecordThenReports) {
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    client->ClearEvents();
    server.Close();
    ASSERT_TRUE(client->WaitEvent("disconnected:0"));
    // One list change from the removal; the hook sees the record already gone.
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"list:0", "disconnected:0"}));
    EXPECT_FALSE(FindPeer(kPhone));
}

TEST_F(ClientTest, CloseConnectionMessageEndsThePeer) {
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    client->ClearEvents();
    // A close message from the phone ends the peer in the same order as a dropped socket.
    ASSERT_TRUE(server.SendAll(wire::MakeHeaderOnly(wire::kCloseConnection)));
    ASSERT_TRUE(client->WaitEvent("disconnected:0"));
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"list:0", "disconnected:0"}));
}

TEST_F(ClientTest, FailedAttemptReportsBeforeRemoval) {
    sockaddr_in gone;
    {
        // The server is destroyed at the end of the block, so its address refuses connections.
        TestServer closed;
        std::memcpy(&gone, closed.address(), sizeof gone);
    }
    Announce(kPhone, reinterpret_cast<const sockaddr*>(&gone));
    client->ClearEvents();
    // Connect returns true because the attempt has started; the failure is reported later from the
    // connection.
    ASSERT_TRUE(client->Connect(kPhone));
    ASSERT_TRUE(client->WaitEvent("list:0"));
    // The opposite order from a phone closing: the hook fires while the record still exists (1),
    // and only then is it removed.
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"disconnected:1", "list:0"}));
    EXPECT_FALSE(FindPeer(kPhone));
}

TEST_F(ClientTest, ConnectingToAnotherPhoneEndsTheFirstRecord) {
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    TestServer second;
    Announce(kOther, second.address());
    // Connecting to a second phone ends the first: its record goes and its socket is closed within
    // 2 s.
    ASSERT_TRUE(client->Connect(kOther));
    EXPECT_FALSE(FindPeer(kPhone));  // no longer shown as connected
    EXPECT_EQ(FindPeer(kOther)->status, CClient::Peer::Connecting);
    EXPECT_TRUE(server.ClosedByPeer(2.0));
}

TEST_F(ClientTest, Ipv6OnlyPhoneIsReachedOverIpv6) {
    sockaddr_in6 loop6{};
    loop6.sin6_family = AF_INET6;
    loop6.sin6_addr = in6addr_loopback;
    std::unique_ptr<TestServer> v6;
    try {
        // The TestServer constructor throws when it cannot bind the IPv6 loopback; then the test
        // is skipped.
        v6 = std::make_unique<TestServer>(reinterpret_cast<sockaddr*>(&loop6));
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    // Only an IPv6 address is known for the phone, so the connection must use it.
    Announce(kPhone, v6->address());
    ASSERT_TRUE(client->Connect(kPhone));
    ASSERT_TRUE(v6->Accept());
    ASSERT_TRUE(v6->SendAll(wire::MakeHeaderOnly(wire::kPhoneIgnored13)));
    EXPECT_TRUE(client->WaitStatus(kPhone, CClient::Peer::Connected));
}

TEST_F(ClientTest, SendHelpers) {
    // Each helper refuses a null connection and returns false.
    EXPECT_FALSE(client->Send(nullptr, "x", 1));
    EXPECT_FALSE(client->SendVideoAckMsg(nullptr, 1.f));
    EXPECT_FALSE(client->SendHmdStartMsg(nullptr));
}

TEST_F(ClientTest, SilentPhoneIsDroppedAfterTenSeconds) {
    client = std::make_unique<TestClient>(clock);
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    // Just inside the time-out the connection still reads: the next message arrives.
    clock.Advance(CClient::kConnectionTimeout - 0.5);
    ASSERT_TRUE(server.SendAll(wire::MakeCamButton(wire::kFlash, 1)));
    ASSERT_TRUE(client->WaitEvent("button:2=1"));
    EXPECT_EQ(FindPeer(kPhone)->status, CClient::Peer::Connected);
    client->ClearEvents();
    // Past it the phone is dropped. Repeated: the step may land before the thread noted the
    // time of the message above.
    bool dropped = false;
    for (int i = 0; i < 20 && !dropped; ++i) {
        clock.Advance(CClient::kConnectionTimeout + 0.5);
        dropped = client->WaitEvent("disconnected:0", 0.5);
    }
    ASSERT_TRUE(dropped);
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"list:0", "disconnected:0"}));
    EXPECT_TRUE(server.ClosedByPeer(2.0));
}

namespace {

// Announces `count` distinct phones from one address, uids counted up from `first`.
void AnnounceMany(CClient& client, uint32_t first, uint32_t count) {
    const sockaddr_in a = V4("10.0.0.9", 4699);
    for (uint32_t i = first; i < first + count; ++i) {
        uint8_t uid[16] = {0xF0};
        // Bytes 4 to 7 carry i in host byte order, so every i gives a distinct uid.
        std::memcpy(uid + 4, &i, sizeof i);
        client.McastPeer(uid, wire::kPeerAndroid, Name, reinterpret_cast<const sockaddr*>(&a));
    }
}

const uint8_t kUsbPhone[16] = {1};  // what the debug-bridge poll reports for the first device

}  // namespace

// 3000 fake phones, plus the connected one and one announced at the loopback address.
TEST_F(ClientTest, FloodOfFakePhonesIsCappedAndKeepsConnectedAndUsbPhones) {
    client = std::make_unique<TestClient>(clock);  // a slow run must not meet the silence time-out
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    const sockaddr_in loop = V4("127.0.0.1", 4699);
    Announce(kUsbPhone, reinterpret_cast<const sockaddr*>(&loop));
    AnnounceMany(*client, 0, 3000);
    // The list stays within kMaxPeers, but the connected phone and the USB one are never among the
    // records evicted.
    EXPECT_LE(TestClient::CountPeers(), CClient::kMaxPeers);
    ASSERT_TRUE(FindPeer(kPhone));
    EXPECT_EQ(FindPeer(kPhone)->status, CClient::Peer::Connected);
    EXPECT_TRUE(FindPeer(kUsbPhone));
    // The newest announcements are the ones kept.
    uint8_t last[16] = {0xF0};
    const uint32_t i = 2999;
    std::memcpy(last + 4, &i, sizeof i);
    EXPECT_TRUE(FindPeer(last));
}

TEST_F(ClientTest, PhonesThatStopAnnouncingExpire) {
    client = std::make_unique<TestClient>(clock);
    ConnectToServer(wire::MakeHeaderOnly(wire::kPhoneIgnored13));
    const sockaddr_in a = V4("10.0.0.1", 4699);
    const sockaddr_in loop = V4("127.0.0.1", 4699);
    Announce(kUsbPhone, reinterpret_cast<const sockaddr*>(&loop));
    Announce(kOther, reinterpret_cast<const sockaddr*>(&a));
    const uint8_t kQuiet[16] = {0x99};
    Announce(kQuiet, reinterpret_cast<const sockaddr*>(&a));

    // With E = kPeerExpirySeconds: all three are announced at 0, and kOther again at 0.75E.
    clock.Advance(CClient::kPeerExpirySeconds * 0.75);
    Announce(kOther, reinterpret_cast<const sockaddr*>(&a));  // still announcing
    client->ClearEvents();
    clock.Advance(CClient::kPeerExpirySeconds * 0.5);
    // At 1.25E, kQuiet (silent for 1.25E) has expired and kOther (silent for 0.5E) has not. One
    // list change is left with 3 records: the phone, the USB phone and kOther.
    client->McastTick();
    EXPECT_FALSE(FindPeer(kQuiet));
    EXPECT_TRUE(FindPeer(kOther));
    EXPECT_TRUE(FindPeer(kPhone));     // connected: never expires
    EXPECT_TRUE(FindPeer(kUsbPhone));  // USB: stays until a connection to it fails
    EXPECT_EQ(client->Events(), std::vector<std::string>{"list:3"});

    clock.Advance(CClient::kPeerExpirySeconds * 1.5);
    // At 2.75E, kOther has been silent for 2E and expires, leaving the connected phone and the USB
    // phone.
    client->McastTick();
    EXPECT_FALSE(FindPeer(kOther));
    EXPECT_EQ(TestClient::CountPeers(), 2u);
}
