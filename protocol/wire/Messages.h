// Records exchanged with the phone: TCP messages and the discovery datagram. Little-endian,
// no padding; each record is copied to and from the wire through the bounds-checked helpers in
// bytes/ByteReader.h, never by casting a received buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wire {

inline constexpr uint16_t kPhonePort = 4699;
inline constexpr uint16_t kDiscoveryPort = 4698;
inline constexpr const char* kDiscoveryGroup4 = "239.255.188.58";
inline constexpr const char* kDiscoveryGroup6 = "FF02:0:0:0:0:0:2:d644";
inline constexpr uint32_t kMaxMessageLength = 2000000;
inline constexpr uint32_t kLengthMask = 0x00FFFFFF;

// Every valid type has a name, so that no code has to spell a type as a bare number. Types
// without a record are named after what happens to them.
enum MsgType : uint8_t {
    kDisco = 1,
    kCloseConnection = 2,
    kHmdQuery = 3,
    kHmdStart = 4,
    kPhoneIgnored5 = 5,  // from the phone, no record; ignored
    kUnused6 = 6,        // sent by nobody
    kAudioFrame = 7,
    kVideoFrame = 8,
    kVideoAck = 9,
    kCamInfo = 10,
    kVideoSize = 11,
    kUnused12 = 12,        // sent by nobody
    kPhoneIgnored13 = 13,  // from the phone, no record; ignored
    kPhoneIgnored14 = 14,  // from the phone, no record; ignored
    kUnused15 = 15,        // sent by nobody
    kCamButtonType = 16,
};
inline constexpr uint8_t kFirstMsgType = kDisco;
inline constexpr uint8_t kLastMsgType = kCamButtonType;

enum CamButton : int32_t {
    kExposure = 1,
    kFlash = 2,
    kFlip = 3,
    kZoom = 4,
    kSwitchCamera = 5,
};

enum PeerType : uint16_t {
    kPeerAndroid = 2,
    kPeerOtherPhone = 7,
    kPeerDesktop = 15,
};

struct Header {
    uint32_t word;

    static constexpr Header Make(uint32_t length, uint8_t type) {
        return Header{(length & kLengthMask) | (static_cast<uint32_t>(type) << 24)};
    }
    constexpr uint32_t Length() const { return word & kLengthMask; }
    constexpr uint8_t Type() const { return static_cast<uint8_t>(word >> 24); }
};
static_assert(sizeof(Header) == 4);

struct DiscoMsg {
    Header hdr;
    uint8_t uid[16];
    uint16_t peerType;
    uint16_t port;
    char name[256];
};
static_assert(sizeof(DiscoMsg) == 280);
static_assert(offsetof(DiscoMsg, uid) == 4);
static_assert(offsetof(DiscoMsg, peerType) == 20);
static_assert(offsetof(DiscoMsg, port) == 22);
static_assert(offsetof(DiscoMsg, name) == 24);

struct CamInfoEntry {
    int32_t width;
    int32_t height;
    uint32_t extra;  // frame rate in VideoSizeMsg; not read in CamInfoMsg
};
static_assert(sizeof(CamInfoEntry) == 12);

// Fixed part of CamInfoMsg; `count` entries of CamInfoEntry follow at offset 12.
struct CamInfoMsg {
    Header hdr;
    uint32_t reserved;
    uint32_t count;
};
static_assert(sizeof(CamInfoMsg) == 12);
static_assert(offsetof(CamInfoMsg, count) == 8);

struct VideoSizeMsg {
    Header hdr;
    uint32_t one;
    uint32_t count;
    int32_t width;
    int32_t height;
    float frameRate;
};
static_assert(sizeof(VideoSizeMsg) == 24);
static_assert(offsetof(VideoSizeMsg, width) == 12);
static_assert(offsetof(VideoSizeMsg, frameRate) == 20);

// Fixed part of VideoFrameMsg; the H.264 data follows at offset 8.
struct VideoFrameMsg {
    Header hdr;
    float time;
};
static_assert(sizeof(VideoFrameMsg) == 8);

// Fixed part of AudioFrameMsg; one Opus packet follows at offset 8.
struct AudioFrameMsg {
    Header hdr;
    uint32_t reserved;
};
static_assert(sizeof(AudioFrameMsg) == 8);

struct VideoAckMsg {
    Header hdr;
    float time;
};
static_assert(sizeof(VideoAckMsg) == 8);

struct CamButtonMsg {
    Header hdr;
    int32_t button;
    int32_t value;
};
static_assert(sizeof(CamButtonMsg) == 12);
static_assert(offsetof(CamButtonMsg, value) == 8);

// Bytes a received message occupies: its length field, but never less than its header.
constexpr uint32_t MessageLength(Header h) {
    return h.Length() < sizeof(Header) ? uint32_t(sizeof(Header)) : h.Length();
}
// The received bytes of a message handed over by the connection (header first, complete).
inline std::span<const uint8_t> MessageBytes(const Header* msg) {
    return {reinterpret_cast<const uint8_t*>(msg), MessageLength(*msg)};
}

using Bytes = std::vector<uint8_t>;

// Builders: each returns the complete message, header included.
Bytes MakeVideoSize(int32_t width, int32_t height);
Bytes MakeVideoAck(float time);
Bytes MakeCamButton(int32_t button, int32_t value);
Bytes MakeHeaderOnly(uint8_t type);
Bytes MakeVideoFrame(float time, std::span<const uint8_t> h264);
Bytes MakeAudioFrame(std::span<const uint8_t> opus);
Bytes MakeCamInfo(std::span<const CamInfoEntry> entries);
DiscoMsg MakeDisco(const uint8_t uid[16], uint16_t peerType, const char* name);

// Parsers of received messages: read only what was received.
Header ParseHeader(std::span<const uint8_t> msg);
// Entries as far as both `count` and the received length allow.
std::vector<CamInfoEntry> ParseCamInfo(std::span<const uint8_t> msg);
// Missing fields read as zero.
CamButtonMsg ParseCamButton(std::span<const uint8_t> msg);
std::optional<float> ParseFrameTime(std::span<const uint8_t> msg);
std::span<const uint8_t> Payload(std::span<const uint8_t> msg);  // bytes from offset 8
// A datagram that passes discovery validation, with its name always NUL-terminated.
std::optional<DiscoMsg> ParseDisco(std::span<const uint8_t> datagram);

}  // namespace wire
