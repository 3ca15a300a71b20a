// The phone link's receive path, in process: the input is the byte stream a phone sends on its
// TCP connection. It goes through the connection's framing in reads whose sizes a generator
// seeded by the input picks, and every whole message reaches the real peer manager the way the
// connection thread hands it over, through a connection whose sends are checked and discarded.
// Framing and the dispatch of every message type (video, audio through the Opus decoder, camera
// information, buttons, acknowledgements, the ignored and unknown types) run as in the
// application. Rules: nothing crashes, every hook sees readable bytes of sane lengths, every
// reply is one whole message, and the phone's record goes when its connection ends.
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include <opus/opus.h>

#include "FuzzInput.h"
#include "FuzzTargets.h"
#include "PeerManagerProbe.h"
#include "protocol/wire/MessageFramer.h"

namespace tovra_fuzz {

namespace {

constexpr uint8_t kUid[16] = {'f', 'u', 'z', 'z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr size_t kMaxStream = 1 << 17;
constexpr size_t kMaxRead = 1024;

// The phone's side of the connection: what the manager sends must be one whole message.
class DiscardingConnection : public CClientNet {
public:
    bool Send(const void* data, size_t length) override {
        TOVRA_FUZZ_CHECK(data != nullptr && length >= sizeof(wire::Header));
        const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), length);
        TOVRA_FUZZ_CHECK(wire::MessageLength(wire::ParseHeader(bytes)) == length);
        return true;
    }
};

// Lives as long as the process: the manager's destructor ends the debug bridge's server.
struct Link {
    PeerManagerProbe manager;
    wire::MessageFramer framer;
    DiscardingConnection connection;
    Link() { std::memcpy(connection.uid, kUid, sizeof kUid); }
};

Link& TheLink() {
    static Link* link = new Link;
    return *link;
}

// The phone listed and its connection under way, as a connection request leaves it.
void ListPhone(Link& link) {
    PeerManagerProbe::ClearList();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(wire::kPhonePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t name[256] = "fuzz phone";
    link.manager.McastPeer(kUid, wire::kPeerAndroid, name,
                           reinterpret_cast<const sockaddr*>(&address));
    link.manager.SetPeerStatus(&link.connection, CClient::Peer::Connecting);
    link.framer.Reset();
}

// Sizes of 1 to kMaxRead bytes, as the phone's writes might arrive.
class ReadSizes {
public:
    explicit ReadSizes(uint32_t seed) : seed_(seed) {}
    size_t Next() {
        seed_ = seed_ * 1103515245u + 12345u;
        return 1 + (seed_ >> 16) % kMaxRead;
    }

private:
    uint32_t seed_;
};

// Runs STREAM through the framing into the manager; false when the framing refused a length.
bool Deliver(Link& link, std::span<const uint8_t> stream, ReadSizes sizes) {
    size_t at = 0;
    size_t piece = 0;  // bytes left of the phone's current write
    bool first = true;
    while (at < stream.size()) {
        if (piece == 0) piece = std::min(stream.size() - at, sizes.Next());
        const std::span<uint8_t> space = link.framer.Space();
        const size_t n = std::min(piece, space.size());
        std::memcpy(space.data(), stream.data() + at, n);
        at += n;
        piece -= n;
        const wire::MessageFramer::Step step = link.framer.Received(n);
        if (step == wire::MessageFramer::Step::kTooLong) return false;
        if (step != wire::MessageFramer::Step::kMessage) continue;
        if (first) link.manager.ClientNetConnected(&link.connection);
        first = false;
        // A copy of exactly the message's size: the sanitizer then catches any read past its
        // end, which the framing's larger buffer would hide.
        const auto bytes = wire::MessageBytes(link.framer.Message());
        std::vector<uint8_t> message(bytes.begin(), bytes.end());
        link.manager.ClientNetData(&link.connection,
                                   reinterpret_cast<wire::Header*>(message.data()));
    }
    return true;
}

}  // namespace

void RunPhoneStream(const uint8_t* data, size_t size) {
    Link& link = TheLink();
    FuzzInput in(data, size);
    const uint32_t seed = in.Take<uint16_t>();
    const std::span<const uint8_t> stream = in.Bytes(kMaxStream);
    ListPhone(link);
    if (Deliver(link, stream, ReadSizes(seed)))
        link.manager.ClientNetDisconnected(&link.connection);
    else
        link.manager.ClientNetConnectionFailed(&link.connection);
    TOVRA_FUZZ_CHECK(PeerManagerProbe::ListSize() == 0);
}

namespace {

void Add(Input& stream, const wire::Bytes& message) {
    stream.insert(stream.end(), message.begin(), message.end());
}

// One 20 ms Opus packet of a tone, as the phone's encoder makes them.
wire::Bytes OpusPacket(int frequency) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    if (!enc) return {};
    std::vector<opus_int16> pcm(960);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = opus_int16(8000 * std::sin(2 * M_PI * frequency * double(i) / 48000));
    wire::Bytes packet(1500);
    const int n = opus_encode(enc, pcm.data(), int(pcm.size()), packet.data(), int(packet.size()));
    opus_encoder_destroy(enc);
    packet.resize(n > 0 ? size_t(n) : 0);
    return packet;
}

}  // namespace

std::vector<Input> PhoneStreamSeeds() {
    std::vector<Input> seeds;
    const uint8_t h264[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    const wire::CamInfoEntry sizes[] = {{1280, 720, 0}, {1920, 1080, 0}, {640, 480, 0}};
    for (uint16_t split : {0, 7, 4242}) {
        Input s = {uint8_t(split), uint8_t(split >> 8)};
        Add(s, wire::MakeCamInfo(sizes));
        Add(s, wire::MakeHeaderOnly(wire::kHmdQuery));
        Add(s, wire::MakeVideoFrame(0.5f, h264));
        Add(s, wire::MakeAudioFrame(OpusPacket(440)));
        Add(s, wire::MakeAudioFrame(OpusPacket(1000)));
        Add(s, wire::MakeCamButton(wire::kZoom, 3));
        Add(s, wire::MakeVideoAck(0.5f));
        for (uint8_t type : {uint8_t(wire::kPhoneIgnored5), uint8_t(wire::kPhoneIgnored13),
                             uint8_t(wire::kPhoneIgnored14), uint8_t(wire::kDisco), uint8_t(0),
                             uint8_t(wire::kUnused6), uint8_t(200)})
            Add(s, wire::MakeHeaderOnly(type));
        Add(s, wire::MakeVideoFrame(1.0f, {}));
        Add(s, wire::MakeAudioFrame({}));
        Add(s, wire::MakeHeaderOnly(wire::kCloseConnection));
        seeds.push_back(std::move(s));
    }
    Input huge = {1, 0};
    const wire::Header tooLong = wire::Header::Make(wire::kMaxMessageLength + 1, wire::kVideoFrame);
    const auto* p = reinterpret_cast<const uint8_t*>(&tooLong);
    huge.insert(huge.end(), p, p + sizeof(tooLong));
    seeds.push_back(huge);
    return seeds;
}

}  // namespace tovra_fuzz
