// The phone link's receive path: the input is the byte stream a phone sends on its TCP
// connection, written to a real connection of the peer manager in pieces whose sizes the input
// chooses; framing and the dispatch of every message type (video, audio through the Opus
// decoder, camera information, buttons, acknowledgements, the ignored and unknown types) run
// as in the application. Rules: nothing crashes, every hook sees readable bytes of sane
// lengths, and the connection always comes to an end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opus/opus.h>

#include "FuzzInput.h"
#include "FuzzTargets.h"
#include "PeerManagerProbe.h"

namespace tovra_fuzz {

namespace {

constexpr uint8_t kUid[16] = {'f', 'u', 'z', 'z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr size_t kMaxStream = 1 << 17;

struct Phone {
    int listener = -1;
    sockaddr_in address{};
    PeerManagerProbe* manager = new PeerManagerProbe;  // lives as long as the process
    Phone() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
            listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0)
            Broken("phone listener");
    }
};

Phone& ThePhone() {
    static Phone phone;
    return phone;
}

int AcceptWithin(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Writes STREAM in pieces of 1 to 1024 bytes from a generator seeded by the input.
void WriteInPieces(int fd, std::span<const uint8_t> stream, uint32_t seed) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    size_t at = 0;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(stream.size() - at, 1 + (seed >> 16) % 1024);
        const ssize_t n = send(fd, stream.data() + at, piece, MSG_NOSIGNAL);
        if (n <= 0) return;  // the application closed the connection
        at += size_t(n);
    }
}

}  // namespace

void RunPhoneStream(const uint8_t* data, size_t size) {
    Phone& phone = ThePhone();
    FuzzInput in(data, size);
    const uint32_t seed = in.Take<uint16_t>();
    const std::span<const uint8_t> stream = in.Bytes(kMaxStream);
    phone.manager->ResetEnded();
    uint8_t name[256] = "fuzz phone";
    phone.manager->McastPeer(kUid, wire::kPeerAndroid, name,
                             reinterpret_cast<const sockaddr*>(&phone.address));
    if (!phone.manager->Connect(kUid)) Broken("connect");
    const int connection = AcceptWithin(phone.listener, 10000);
    if (connection < 0) Broken("no connection");
    WriteInPieces(connection, stream, seed);
    shutdown(connection, SHUT_WR);
    const bool ended = phone.manager->WaitEnded();
    close(connection);
    TOVRA_FUZZ_CHECK(ended);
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
