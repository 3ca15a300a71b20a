/*
 * Builds outgoing messages as a fixed record, whose header holds the total length and the type,
 * followed by any payload, and reads received ones through ByteReader rather than by casting. The
 * discovery record is returned as a struct, not as bytes.
 */
#include "Messages.h"

#include <bytes/ByteReader.h>

#include <cstring>

namespace wire {
namespace {

template <typename T>
Bytes ToBytes(const T& rec) {
    // A straight byte copy, which relies on the records having no padding, as the size checks in
    // Messages.h assert.
    Bytes out(sizeof(T));
    std::memcpy(out.data(), &rec, sizeof(T));
    return out;
}

Bytes WithPayload(const void* head, size_t headLen, std::span<const uint8_t> payload) {
    Bytes out(headLen + payload.size());
    std::memcpy(out.data(), head, headLen);
    // memcpy must not be given the null pointer an empty span may hold, even for zero bytes.
    if (!payload.empty()) std::memcpy(out.data() + headLen, payload.data(), payload.size());
    return out;
}

}  // namespace

Bytes MakeVideoSize(int32_t width, int32_t height) {
    VideoSizeMsg m{Header::Make(sizeof(VideoSizeMsg), kVideoSize), 1, 1, width, height, 30.0f};
    return ToBytes(m);
}

Bytes MakeVideoAck(float time) {
    return ToBytes(VideoAckMsg{Header::Make(sizeof(VideoAckMsg), kVideoAck), time});
}

Bytes MakeCamButton(int32_t button, int32_t value) {
    return ToBytes(CamButtonMsg{Header::Make(sizeof(CamButtonMsg), kCamButtonType), button, value});
}

Bytes MakeHeaderOnly(uint8_t type) {
    return ToBytes(Header::Make(sizeof(Header), type));
}

Bytes MakeVideoFrame(float time, std::span<const uint8_t> h264) {
    // The length counts the 8-byte fixed part: a 1000-byte H.264 frame announces 1008.
    VideoFrameMsg head{Header::Make(uint32_t(sizeof(VideoFrameMsg) + h264.size()), kVideoFrame),
                       time};
    return WithPayload(&head, sizeof head, h264);
}

Bytes MakeAudioFrame(std::span<const uint8_t> opus) {
    AudioFrameMsg head{Header::Make(uint32_t(sizeof(AudioFrameMsg) + opus.size()), kAudioFrame), 0};
    return WithPayload(&head, sizeof head, opus);
}

Bytes MakeCamInfo(std::span<const CamInfoEntry> entries) {
    const size_t len = sizeof(CamInfoMsg) + entries.size() * sizeof(CamInfoEntry);
    // Three entries, for example, make 12 + 3 * 12 = 48 bytes.
    CamInfoMsg head{Header::Make(uint32_t(len), kCamInfo), 0, uint32_t(entries.size())};
    return WithPayload(
        &head, sizeof head,
        {reinterpret_cast<const uint8_t*>(entries.data()), entries.size() * sizeof(CamInfoEntry)});
}

DiscoMsg MakeDisco(const uint8_t uid[16], uint16_t peerType, const char* name) {
    DiscoMsg m{};
    m.hdr = Header::Make(sizeof(DiscoMsg), kDisco);
    std::memcpy(m.uid, uid, sizeof m.uid);
    m.peerType = peerType;
    m.port = kPhonePort;
    // Copying at most 255 bytes into the zeroed record keeps the last byte 0, so the name stays
    // terminated; a null name stays empty.
    if (name) std::strncpy(m.name, name, sizeof m.name - 1);
    return m;
}

Header ParseHeader(std::span<const uint8_t> msg) {
    Header h{0};
    bytes::ByteReader(msg).Read(0, h);
    return h;
}

std::vector<CamInfoEntry> ParseCamInfo(std::span<const uint8_t> msg) {
    bytes::ByteReader r(msg);
    uint32_t count = 0;
    if (!r.Read(offsetof(CamInfoMsg, count), count)) return {};
    // Entries are capped by the bytes present: a 40-byte message claiming 5 entries yields (40 -
    // 12) / 12 = 2.
    const size_t room = (msg.size() - sizeof(CamInfoMsg)) / sizeof(CamInfoEntry);
    const size_t n = count < room ? count : room;
    std::vector<CamInfoEntry> entries(n);
    for (size_t i = 0; i < n; ++i)
        r.Read(sizeof(CamInfoMsg) + i * sizeof(CamInfoEntry), entries[i]);
    return entries;
}

CamButtonMsg ParseCamButton(std::span<const uint8_t> msg) {
    CamButtonMsg m;
    bytes::ByteReader(msg).ReadPrefix(m);
    return m;
}

std::optional<float> ParseFrameTime(std::span<const uint8_t> msg) {
    float t = 0;
    if (!bytes::ByteReader(msg).Read(offsetof(VideoFrameMsg, time), t)) return std::nullopt;
    return t;
}

std::span<const uint8_t> Payload(std::span<const uint8_t> msg) {
    // Offset 8 is the fixed part of both VideoFrameMsg and AudioFrameMsg, so this serves either.
    return bytes::ByteReader(msg).Tail(sizeof(VideoFrameMsg));
}

std::optional<DiscoMsg> ParseDisco(std::span<const uint8_t> datagram) {
    DiscoMsg m;
    if (bytes::ByteReader(datagram).ReadPrefix(m) < sizeof(DiscoMsg)) return std::nullopt;
    // Clearing the low three bits before comparing accepts a length of 283 (read as 280) but not
    // 279 (read as 272).
    if (m.hdr.Type() != kDisco || (m.hdr.Length() & ~7u) < sizeof(DiscoMsg)) return std::nullopt;
    m.name[sizeof m.name - 1] = '\0';
    return m;
}

}  // namespace wire
