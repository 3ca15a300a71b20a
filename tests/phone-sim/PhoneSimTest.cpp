// Runs the real tovra-phone and talks to it the way the application does. Runs in a private
// network namespace, so the fixed ports 4698 and 4699 belong to this test alone.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "H264Decoder.h"
#include "OpusPacketDecoder.h"
#include "PhoneProcess.h"
#include "WireClient.h"
#include "protocol/wire/Messages.h"

namespace phonetest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Message = std::vector<uint8_t>;

constexpr uint16_t kPort = wire::kPhonePort;

uint8_t TypeOf(const Message& m) {
    return wire::ParseHeader(m).Type();
}

// Waits for the phone to exit and returns what it printed. On a timeout it returns an empty
// string, so every later Field lookup fails its expectation rather than the test crashing.
std::string SummaryOf(PhoneProcess& phone) {
    const auto result = phone.Wait(10s);
    if (!result) return "";
    EXPECT_EQ(result->exitCode, 0);
    return result->output;
}

double Field(const std::string& json, const char* key) {
    const auto v = JsonNumber(json, key);
    EXPECT_TRUE(v.has_value()) << key << " missing in " << json;
    // A missing key gives -1, which fails any count comparison without aborting the test.
    return v.value_or(-1);
}

// Sign changes per second of the signal.
double ToneFrequency(const std::vector<int16_t>& pcm) {
    // A sine crosses zero twice per period: 880 sign changes in 48000 samples (one second) give
    // 440 Hz.
    int crossings = 0;
    for (size_t i = 1; i < pcm.size(); ++i)
        if ((pcm[i - 1] < 0) != (pcm[i] < 0)) ++crossings;
    return crossings / 2.0 / (double(pcm.size()) / 48000.0);
}

double Rms(const std::vector<int16_t>& pcm) {
    double sum = 0;
    for (int16_t s : pcm)
        sum += double(s) * s;
    // Root mean square of the samples, computed in double so squares of 16-bit values cannot
    // overflow; empty input gives 0.
    return pcm.empty() ? 0 : std::sqrt(sum / double(pcm.size()));
}

// Everything a streaming connection yields, decoded; acknowledges each decoded picture.
struct StreamCheck {
    H264Decoder video;
    OpusPacketDecoder audio;
    int pictures = 0;
    int acksSent = 0;
    int decodeErrors = 0;
    int unstamped = 0;
    int outOfOrder = 0;
    // The last stamped number seen; each new one must be strictly greater.
    std::optional<uint32_t> lastNumber;
    // Starts at -1, so a first frame with no time (read as -1) already counts as not increasing.
    float lastTime = -1;
    int timesNotIncreasing = 0;
    std::pair<int, int> lastSize;
    std::set<std::pair<int, int>> sizes;
    int audioPackets = 0;
    int badAudioPackets = 0;
    std::vector<int16_t> pcm;
    std::vector<std::pair<int32_t, int32_t>> buttons;
    int closeMessages = 0;

    void Take(WireClient& client, const Message& m) {
        switch (TypeOf(m)) {
            case wire::kVideoFrame:
                TakeVideo(client, m);
                break;
            case wire::kAudioFrame:
                TakeAudio(m);
                break;
            case wire::kCamButtonType: {
                const wire::CamButtonMsg b = wire::ParseCamButton(m);
                buttons.emplace_back(b.button, b.value);
                break;
            }
            case wire::kCloseConnection:
                ++closeMessages;
                break;
            default:
                break;
        }
    }

    void TakeVideo(WireClient& client, const Message& m) {
        // A frame without a time reads as -1 and is counted whenever it fails to exceed the
        // previous time.
        const float time = wire::ParseFrameTime(m).value_or(-1);
        if (time <= lastTime) ++timesNotIncreasing;
        lastTime = time;
        std::vector<DecodedPicture> decoded;
        // A decoder error is counted, but any pictures it did return are still taken.
        if (!video.Decode(wire::Payload(m), decoded)) ++decodeErrors;
        for (const DecodedPicture& p : decoded) {
            ++pictures;
            lastSize = {p.width, p.height};
            sizes.insert(lastSize);
            if (!p.frameNumber) {
                ++unstamped;
            } else {
                if (lastNumber && *p.frameNumber <= *lastNumber) ++outOfOrder;
                lastNumber = p.frameNumber;
            }
            // One acknowledgement per decoded picture, carrying the time of the message that held
            // it, so the phone's ack count can be compared with acksSent.
            if (client.Send(wire::MakeVideoAck(time))) ++acksSent;
        }
    }

    void TakeAudio(const Message& m) {
        ++audioPackets;
        const std::vector<int16_t> samples = audio.Decode(wire::Payload(m));
        // 960 samples is 20 ms at 48 kHz; any other length, including an empty decode, counts as
        // bad.
        if (samples.size() != 960) ++badAudioPackets;
        pcm.insert(pcm.end(), samples.begin(), samples.end());
    }

    // Pumps messages until `done` holds or the time is up.
    template <typename Pred>
    bool Pump(WireClient& client, std::chrono::milliseconds limit, Pred done) {
        const auto deadline = Clock::now() + limit;
        // Each Receive waits at most 200 ms, so the deadline and done are rechecked often. Returns
        // false on timeout or when the connection has closed.
        while (!done()) {
            if (Clock::now() >= deadline || client.Closed()) return false;
            if (auto m = client.Receive(200ms)) Take(client, *m);
        }
        return true;
    }
};

TEST(PhoneSim, AnnouncesItselfOnLoopback) {
    // Bound before the phone starts so the first announcement cannot be missed.
    UdpReceiver disco = UdpReceiver::Loopback(wire::kDiscoveryPort);
    ASSERT_TRUE(disco.Ready());
    PhoneProcess phone({"--duration", "3", "--name", "Pixel Test", "--uid",
                        "00112233445566778899aabbccddeeff", "--type", "7", "--port", "4699"});
    ASSERT_TRUE(phone.Started());
    const auto datagram = disco.Receive(3s);
    ASSERT_TRUE(datagram);
    // The whole datagram is exactly one DiscoMsg, with nothing extra.
    EXPECT_EQ(datagram->size(), sizeof(wire::DiscoMsg));
    const auto msg = wire::ParseDisco(*datagram);
    ASSERT_TRUE(msg);
    EXPECT_STREQ(msg->name, "Pixel Test");
    const uint8_t uid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(std::memcmp(msg->uid, uid, 16), 0);
    EXPECT_EQ(msg->peerType, 7);
    EXPECT_EQ(msg->port, 4699);
    // About one a second.
    EXPECT_TRUE(disco.Receive(2s));
    phone.Signal(SIGTERM);
    const std::string json = SummaryOf(phone);
    // At least the two announcements received above.
    EXPECT_GE(Field(json, "announcements"), 2);
    EXPECT_EQ(Field(json, "connections"), 0);
}

TEST(PhoneSim, StreamsDecodableVideoAndAudioAndCountsAcks) {
    PhoneProcess phone({"--duration", "20", "--max-connections", "1"});
    ASSERT_TRUE(phone.Started());
    WireClient client;
    ASSERT_TRUE(client.Connect(kPort, 5s));

    // Camera information comes first, with the default sizes.
    const auto first = client.Receive(3s);
    ASSERT_TRUE(first);
    ASSERT_EQ(TypeOf(*first), wire::kCamInfo);
    const auto entries = wire::ParseCamInfo(*first);
    // The default list has four sizes: 1280 wide at index 1 and 2160 high at index 3.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].width, 1280);
    EXPECT_EQ(entries[3].height, 2160);

    StreamCheck s;
    ASSERT_TRUE(s.video.Ready());
    // Every control state is reported after connecting.
    ASSERT_TRUE(s.Pump(client, 3s, [&] { return s.buttons.size() >= 5; }));
    EXPECT_EQ(s.buttons[0], std::make_pair(int32_t(wire::kExposure), 0));
    EXPECT_EQ(s.buttons[4], std::make_pair(int32_t(wire::kSwitchCamera), 1));

    ASSERT_TRUE(client.Send(wire::MakeVideoSize(1280, 720)));
    ASSERT_TRUE(s.Pump(client, 6s, [&] { return s.pictures >= 30 && s.audioPackets >= 40; }));
    // Only one size was decoded, so no picture came before the size request took effect.
    EXPECT_EQ(s.sizes, (std::set<std::pair<int, int>>{{1280, 720}}));

    // A button press is answered with the new state.
    s.buttons.clear();
    ASSERT_TRUE(client.Send(wire::MakeCamButton(wire::kExposure, 0)));
    ASSERT_TRUE(client.Send(wire::MakeCamButton(wire::kZoom, 42)));
    ASSERT_TRUE(s.Pump(client, 3s, [&] { return s.buttons.size() >= 2; }));
    // Each reply carries the state after the press: exposure answers 1 to a press with 0, and zoom
    // echoes 42.
    EXPECT_EQ(s.buttons[0], std::make_pair(int32_t(wire::kExposure), 1));
    EXPECT_EQ(s.buttons[1], std::make_pair(int32_t(wire::kZoom), 42));

    // A new size restarts the encoder; its first picture decodes without earlier state.
    ASSERT_TRUE(client.Send(wire::MakeVideoSize(640, 480)));
    // Pictures already counted, so the ten must come after the size change.
    const int before = s.pictures;
    ASSERT_TRUE(s.Pump(client, 5s, [&] {
        return s.lastSize == std::make_pair(640, 480) && s.pictures >= before + 10;
    }));

    // Half-closes and waits for the phone to end the connection, so the pictures, audio and acks
    // above are final before the counts are compared.
    ASSERT_TRUE(client.FinishAndDrain(5s));
    EXPECT_EQ(s.decodeErrors, 0);
    EXPECT_EQ(s.unstamped, 0);
    EXPECT_EQ(s.outOfOrder, 0);
    EXPECT_EQ(s.timesNotIncreasing, 0);
    EXPECT_EQ(s.badAudioPackets, 0);
    // Skip the codec's start-up, then look for the 440 Hz tone.
    ASSERT_GT(s.pcm.size(), 48000u / 2);
    const std::vector<int16_t> steady(s.pcm.begin() + 4800, s.pcm.end());
    EXPECT_GT(Rms(steady), 3000);
    EXPECT_NEAR(ToneFrequency(steady), 440, 20);

    const std::string json = SummaryOf(phone);
    // Every ack sent was received, and each matched a frame the phone had sent.
    EXPECT_EQ(Field(json, "acks"), s.acksSent);
    EXPECT_EQ(Field(json, "acks_matched"), s.acksSent);
    // At least: frames still in flight at the drain were sent but never decoded here.
    EXPECT_GE(Field(json, "frames"), s.pictures);
    EXPECT_GE(Field(json, "audio_packets"), s.audioPackets);
    EXPECT_EQ(Field(json, "connections"), 1);
    // Only the two presses; the state reports after connecting are not counted.
    EXPECT_EQ(Field(json, "buttons"), 2);
    EXPECT_GT(Field(json, "rtt_p99_ms"), 0);
    // Both sizes, in the order they were served.
    EXPECT_NE(json.find("\"sizes\":[\"1280x720\",\"640x480\"]"), std::string::npos) << json;
}

TEST(PhoneSim, GreetingCarriesTheGivenSizesAndAnHmdQuery) {
    PhoneProcess phone({"--duration", "10", "--max-connections", "1", "--sizes",
                        "1280x720,1920x1080", "--hmd-query", "--no-audio"});
    WireClient client;
    ASSERT_TRUE(client.Connect(kPort, 5s));
    const auto info = client.Receive(3s);
    ASSERT_TRUE(info);
    // The exact bytes of the greeting for the two sizes given on the command line.
    const Message expected = {0x24, 0x00, 0x00, 0x0A, 0,    0,    0,    0,    2, 0, 0, 0,
                              0x00, 0x05, 0x00, 0x00, 0xD0, 0x02, 0x00, 0x00, 0, 0, 0, 0,
                              0x80, 0x07, 0x00, 0x00, 0x38, 0x04, 0x00, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(*info, expected);
    bool queried = false;
    // The query may follow other messages, so up to ten are read, each within two seconds.
    for (int i = 0; i < 10 && !queried; ++i) {
        const auto m = client.Receive(2s);
        ASSERT_TRUE(m);
        queried = TypeOf(*m) == wire::kHmdQuery;
    }
    ASSERT_TRUE(queried);
    ASSERT_TRUE(client.Send(wire::MakeHeaderOnly(wire::kHmdStart)));
    ASSERT_TRUE(client.FinishAndDrain(5s));
    const std::string json = SummaryOf(phone);
    EXPECT_EQ(Field(json, "hmd_queries"), 1);
    EXPECT_EQ(Field(json, "hmd_starts"), 1);
    // --no-audio stops all audio packets.
    EXPECT_EQ(Field(json, "audio_packets"), 0);
}

TEST(PhoneSim, EndsAConnectionWithCloseConnectionWhenAsked) {
    PhoneProcess phone({"--duration", "10", "--max-connections", "1", "--close-after", "1"});
    WireClient client;
    ASSERT_TRUE(client.Connect(kPort, 5s));
    ASSERT_TRUE(client.Send(wire::MakeVideoSize(640, 480)));
    StreamCheck s;
    const auto start = Clock::now();
    // The result is not asserted; the count and elapsed time below say what went wrong.
    s.Pump(client, 5s, [&] { return s.closeMessages > 0; });
    EXPECT_EQ(s.closeMessages, 1);
    // The phone was told to close after one second; 900 ms leaves a small margin.
    EXPECT_GE(Clock::now() - start, 900ms);
    // Nothing follows the close message but the end of the stream.
    EXPECT_FALSE(client.Receive(3s));
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(Field(SummaryOf(phone), "connections"), 1);
}

TEST(PhoneSim, DropsMalformedMessagesAndSurvivesAnOversizedOne) {
    PhoneProcess phone({"--duration", "15", "--max-connections", "2", "--no-audio"});
    {
        WireClient client;
        ASSERT_TRUE(client.Connect(kPort, 5s));
        StreamCheck s;
        ASSERT_TRUE(s.Pump(client, 3s, [&] { return s.buttons.size() >= 5; }));
        const Message malformed[] = {
            {0x00, 0x00, 0x00, 0x00},                          // type 0, length 0
            {0x04, 0x00, 0x00, 0x11},                          // type 17
            {0x04, 0x00, 0x00, 0x10},                          // button message without fields
            {0x04, 0x00, 0x00, 0x09},                          // acknowledgement without a time
            {0x0C, 0x00, 0x00, 0x0B, 1, 0, 0, 0, 1, 0, 0, 0},  // size request cut short
        };
        // Each send must succeed; dropping a message must not close the connection.
        for (const Message& m : malformed)
            ASSERT_TRUE(client.Send(m));
        // The largest allowed message passes through (type 5 is not for the phone).
        Message largest(wire::kMaxMessageLength, 0);
        const uint32_t word =
            wire::Header::Make(wire::kMaxMessageLength, wire::kPhoneIgnored5).word;
        std::memcpy(largest.data(), &word, 4);
        ASSERT_TRUE(client.Send(largest));
        // The connection still works: a button press is answered.
        ASSERT_TRUE(client.Send(wire::MakeCamButton(wire::kFlash, 0)));
        // The answer arrives after every malformed message was handled, so the connection survived
        // them all.
        ASSERT_TRUE(s.Pump(client, 5s, [&] { return s.buttons.size() >= 6; }));
        EXPECT_EQ(s.buttons.back(), std::make_pair(int32_t(wire::kFlash), 1));
        // A length beyond the limit ends the connection.
        ASSERT_TRUE(client.Send(wire::MakeHeaderOnly(wire::kPhoneIgnored5)) &&
                    client.Send(Message{0xFF, 0xFF, 0xFF, 0x05}));
        // Never satisfied: pumps until the phone closes the connection or five seconds pass.
        s.Pump(client, 5s, [] { return false; });
        EXPECT_TRUE(client.Closed());
    }
    // The phone accepts the next connection.
    WireClient second;
    ASSERT_TRUE(second.Connect(kPort, 5s));
    const auto info = second.Receive(3s);
    ASSERT_TRUE(info);
    EXPECT_EQ(TypeOf(*info), wire::kCamInfo);
    ASSERT_TRUE(second.FinishAndDrain(5s));
    const std::string json = SummaryOf(phone);
    EXPECT_EQ(Field(json, "connections"), 2);
    // Seven matches the five malformed messages, the largest one and the header-only message; the
    // oversized length ends the connection.
    EXPECT_EQ(Field(json, "ignored_messages"), 7);
    // Only the flash press counts.
    EXPECT_EQ(Field(json, "buttons"), 1);
}

TEST(PhoneSim, ReassemblesAMessageArrivingByteByByte) {
    PhoneProcess phone({"--duration", "10", "--max-connections", "1", "--no-audio"});
    WireClient client;
    ASSERT_TRUE(client.Connect(kPort, 5s));
    StreamCheck s;
    ASSERT_TRUE(s.Pump(client, 3s, [&] { return s.buttons.size() >= 5; }));
    // One byte per send, 10 ms apart, with TCP_NODELAY set, so the message arrives in pieces and
    // the phone must join them.
    for (uint8_t b : wire::MakeCamButton(wire::kFlip, 0)) {
        ASSERT_TRUE(client.Send(std::span<const uint8_t>(&b, 1)));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(s.Pump(client, 3s, [&] { return s.buttons.size() >= 6; }));
    EXPECT_EQ(s.buttons.back(), std::make_pair(int32_t(wire::kFlip), 1));
    ASSERT_TRUE(client.FinishAndDrain(5s));
    EXPECT_EQ(Field(SummaryOf(phone), "buttons"), 1);
}

TEST(PhoneSim, ServesOneConnectionAtATime) {
    PhoneProcess phone({"--duration", "10", "--max-connections", "2", "--no-audio"});
    WireClient first;
    ASSERT_TRUE(first.Connect(kPort, 5s));
    ASSERT_TRUE(first.Receive(3s));
    // The second connection waits in the backlog while the first is served.
    WireClient second;
    // Connect succeeds because the kernel completes the handshake into the backlog before the
    // phone accepts it.
    ASSERT_TRUE(second.Connect(kPort, 1s));
    // No greeting arrives while the first connection is still served.
    EXPECT_FALSE(second.Receive(500ms));
    ASSERT_TRUE(first.FinishAndDrain(5s));
    const auto info = second.Receive(3s);
    ASSERT_TRUE(info);
    EXPECT_EQ(TypeOf(*info), wire::kCamInfo);
    ASSERT_TRUE(second.FinishAndDrain(5s));
    EXPECT_EQ(Field(SummaryOf(phone), "connections"), 2);
}

TEST(PhoneSim, StopsOnSigtermAndPrintsTheSummary) {
    // With no duration, the phone runs until signalled; --announce-to none means no announcements
    // are counted.
    PhoneProcess phone({"--announce-to", "none"});
    WireClient client;
    ASSERT_TRUE(client.Connect(kPort, 5s));
    ASSERT_TRUE(client.Receive(3s));
    phone.Signal(SIGTERM);
    const auto result = phone.Wait(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0);
    // The summary starts with '{'.
    EXPECT_EQ(result->output.front(), '{');
    EXPECT_EQ(Field(result->output, "connections"), 1);
    EXPECT_EQ(Field(result->output, "announcements"), 0);
}

TEST(PhoneSim, RejectsBadOptions) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--uid", "1234"},
        {"--uid", "zz112233445566778899aabbccddeeff"},
        {"--sizes", "640by480"},
        {"--port", "70000"},
        {"--duration"},
        {"--listen", "not-an-address"},
    };
    for (const auto& args : cases) {
        PhoneProcess phone(args);
        const auto result = phone.Wait(5s);
        ASSERT_TRUE(result);
        EXPECT_NE(result->exitCode, 0) << args[0];
        // A rejected option prints no JSON summary.
        EXPECT_TRUE(result->output.empty() || result->output.front() != '{');
    }
}

TEST(PhoneSim, HelpPrintsUsage) {
    PhoneProcess phone({"--help"});
    const auto result = phone.Wait(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0);
    // Usage lists the options, --close-after among them.
    EXPECT_NE(result->output.find("--close-after"), std::string::npos);
}

// Only in a namespace that holds nothing but loopback: multicast never reaches a real network.
bool OnlyLoopbackHere() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool onlyLo = true;
    // getifaddrs lists one entry per address, so lo may appear several times; any other name means
    // a real network.
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (std::strcmp(i->ifa_name, "lo") != 0) onlyLo = false;
    freeifaddrs(list);
    return onlyLo;
}

// A veth pair inside this test's own namespace: the phone sends through one end, the listener
// joins the groups on the other. Link-local addresses are usable at once (no duplicate check).
bool MakeVethPair() {
    // The exit status is zero only if every command in the && chain succeeded.
    return std::system(
               "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad && "
               "ip link add vethsima type veth peer name vethsimb && "
               "ip addr add 10.77.0.1/24 dev vethsima && "
               "ip addr add 10.77.0.2/24 dev vethsimb && "
               "ip link set vethsima up && ip link set vethsimb up && "
               // Both ends live here: B must take IPv4 from A's address, which is local.
               "echo 1 > /proc/sys/net/ipv4/conf/vethsimb/accept_local") == 0;
}

TEST(PhoneSim, AnnouncesToBothGroupsWhenAsked) {
    // Creating interfaces and changing the settings under /proc is done only where nothing outside
    // can be reached.
    if (!OnlyLoopbackHere()) GTEST_SKIP() << "needs a private network namespace";
    ASSERT_TRUE(MakeVethPair());
    UdpReceiver group4 =
        UdpReceiver::Group4(wire::kDiscoveryPort, wire::kDiscoveryGroup4, "10.77.0.2");
    UdpReceiver group6 = UdpReceiver::Group6(wire::kDiscoveryPort, wire::kDiscoveryGroup6,
                                             if_nametoindex("vethsimb"));
    ASSERT_TRUE(group4.Ready());
    ASSERT_TRUE(group6.Ready());
    // --announce-to none leaves multicast on vethsima as the only way announcements go out.
    PhoneProcess phone({"--duration", "4", "--announce-to", "none", "--multicast-if", "vethsima",
                        "--name", "Group Phone"});
    for (UdpReceiver* r : {&group4, &group6}) {
        // Each family must receive its own announcement within three seconds.
        const auto datagram = r->Receive(3s);
        ASSERT_TRUE(datagram) << (r == &group4 ? "IPv4" : "IPv6");
        const auto msg = wire::ParseDisco(*datagram);
        ASSERT_TRUE(msg);
        EXPECT_STREQ(msg->name, "Group Phone");
    }
    phone.Signal(SIGTERM);
    EXPECT_GE(Field(SummaryOf(phone), "announcements"), 1);
}

}  // namespace
}  // namespace phonetest
