// Byte layouts of the phone's messages: exact vectors, and parsers that read only what arrived.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/wire/Messages.h"

using wire::Bytes;

namespace {

// Each int is cut to its low byte.
Bytes Hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v)
        b.push_back(uint8_t(x));
    return b;
}

}  // namespace

// The length sits in the low 24 bits and the type in the top byte. Length 24 (0x18) and type 0x0B
// give 0x0B000018, and on the wire the word is little-endian: 18 00 00 0B.
TEST(Wire, HeaderWordPacksLengthAndType) {
    const wire::Header h = wire::Header::Make(24, wire::kVideoSize);
    EXPECT_EQ(h.word, 0x0B000018u);
    EXPECT_EQ(wire::ParseHeader(Hex({0x18, 0, 0, 0x0B})).word, 0x0B000018u);
    EXPECT_EQ(h.Length(), 24u);
    EXPECT_EQ(h.Type(), wire::kVideoSize);
}

// For example, the acknowledgement is a header with length 8 and type 9, followed by 1.5f as a
// little-endian IEEE float (00 00 C0 3F).
TEST(Wire, BuiltMessagesMatchTheirBytes) {
    struct Case {
        const char* what;
        Bytes built;
        Bytes expected;
    };
    const Case cases[] = {
        {"VideoSizeMsg 1280x720", wire::MakeVideoSize(1280, 720),
         Hex({0x18, 0,    0, 0x0B, 1,    0,    0, 0, 1, 0, 0,    0,
              0x00, 0x05, 0, 0,    0xD0, 0x02, 0, 0, 0, 0, 0xF0, 0x41})},
        {"VideoAckMsg 1.5", wire::MakeVideoAck(1.5f), Hex({0x08, 0, 0, 0x09, 0, 0, 0xC0, 0x3F})},
        {"HmdStartMsg", wire::MakeHeaderOnly(wire::kHmdStart), Hex({0x04, 0, 0, 0x04})},
        {"CloseConnectionMsg", wire::MakeHeaderOnly(wire::kCloseConnection),
         Hex({0x04, 0, 0, 0x02})},
        {"CamButtonMsg zoom 7", wire::MakeCamButton(wire::kZoom, 7),
         Hex({0x0C, 0, 0, 0x10, 4, 0, 0, 0, 7, 0, 0, 0})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.built, c.expected) << c.what;
}

// A frame is the header, a 4-byte time and then the payload, so 5 payload bytes give a length of
// 13 (0x0D). The audio frame also has length 13, with payload starting at the same offset.
TEST(Wire, FramesCarryTimeAndPayload) {
    const Bytes payload = {0, 0, 0, 1, 0x67};
    const Bytes v = wire::MakeVideoFrame(2.0f, payload);
    ASSERT_EQ(v.size(), 13u);
    EXPECT_EQ(wire::ParseHeader(v).word, 0x0800000Du);
    EXPECT_EQ(wire::ParseFrameTime(v), 2.0f);
    const auto p = wire::Payload(v);
    EXPECT_EQ(Bytes(p.begin(), p.end()), payload);

    const Bytes a = wire::MakeAudioFrame(payload);
    EXPECT_EQ(wire::ParseHeader(a).word, 0x0700000Du);
    EXPECT_EQ(wire::Payload(a).size(), payload.size());
    // A header alone has no room for a time, while 8 bytes hold a time but no payload.
    EXPECT_FALSE(wire::ParseFrameTime(Hex({0x04, 0, 0, 0x08})).has_value());
    EXPECT_TRUE(wire::Payload(Hex({0x08, 0, 0, 0x08, 0, 0, 0, 0})).empty());
}

TEST(Wire, CamButtonFromThePhone) {
    // After the header come the button and the value, each a 32-bit little-endian field.
    const Bytes msg = Hex({0x0C, 0, 0, 0x10, 0x05, 0, 0, 0, 0x03, 0, 0, 0});
    const wire::CamButtonMsg b = wire::ParseCamButton(msg);
    EXPECT_EQ(b.button, wire::kSwitchCamera);
    EXPECT_EQ(b.value, 3);
    // A short record: the missing fields read as absent (zero), never as stale memory.
    const wire::CamButtonMsg s = wire::ParseCamButton(Hex({0x04, 0, 0, 0x10}));
    EXPECT_EQ(s.button, 0);
    EXPECT_EQ(s.value, 0);
}

TEST(Wire, CamInfoTwoSizes) {
    Bytes msg(36, 0);
    // Layout: header (length 36), a zero word, count 2 at offset 8, then 12-byte entries of width,
    // height and a third field. 1280x720 is 0x500/0x2D0 and 1920x1080 is 0x780/0x438.
    const Bytes head = Hex({0x24, 0,    0, 0x0A, 0, 0, 0, 0, 2,    0,    0, 0, 0x00, 0x05, 0, 0,
                            0xD0, 0x02, 0, 0,    0, 0, 0, 0, 0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0});
    std::copy(head.begin(), head.end(), msg.begin());
    const auto e = wire::ParseCamInfo(msg);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].width, 1280);
    EXPECT_EQ(e[0].height, 720);
    EXPECT_EQ(e[1].width, 1920);
    EXPECT_EQ(e[1].height, 1080);
    const wire::CamInfoEntry entries[] = {{1280, 720, 0}, {1920, 1080, 0}};
    EXPECT_EQ(wire::MakeCamInfo(entries), msg);
}

TEST(Wire, CamInfoReadsOnlyWhatArrived) {
    struct Case {
        const char* what;
        Bytes msg;
        size_t entries;
    };
    // A single entry makes a 24-byte message, and byte 8 is the low byte of the count.
    Bytes promisesThree = wire::MakeCamInfo(std::vector<wire::CamInfoEntry>{{640, 480, 0}});
    promisesThree[8] = 3;  // count says 3, the length holds one
    Bytes halfEntry = promisesThree;
    // 18 bytes keeps only 6 bytes of the 12-byte entry, so no whole entry remains.
    halfEntry.resize(18);
    Bytes hugeCount = promisesThree;
    // Byte 11 is the top byte of the count, giving 0xFF000003. The length still caps the result at
    // one entry.
    hugeCount[11] = 0xFF;
    const Case cases[] = {
        {"count 0", wire::MakeCamInfo({}), 0},
        {"count beyond length", promisesThree, 1},
        {"half an entry", halfEntry, 0},
        {"count 0xFF000003", hugeCount, 1},
        {"header only", Hex({0x04, 0, 0, 0x0A}), 0},
        {"no count field", Hex({0x0A, 0, 0, 0x0A, 0, 0, 0, 0, 1, 0}), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wire::ParseCamInfo(c.msg).size(), c.entries) << c.what;
}

TEST(Wire, MessageLengthNeverBelowHeader) {
    // The 24-bit length is raised to at least the 4-byte header, so length 0 or 2 both give 4. The
    // largest field, 0xFFFFFF, passes through unchanged.
    EXPECT_EQ(wire::MessageLength(wire::Header{0x03000000}), 4u);
    EXPECT_EQ(wire::MessageLength(wire::Header{0x03000002}), 4u);
    EXPECT_EQ(wire::MessageLength(wire::Header{0x0A000024}), 36u);
    EXPECT_EQ(wire::MessageLength(wire::Header{0x08FFFFFF}), 0xFFFFFFu);
}

namespace {

// Starts from a valid discovery record and overwrites its header with the given type and length.
// The record is then copied into `size` bytes, cut short or padded with zeros.
Bytes DiscoBytes(uint16_t type, uint32_t lengthField, size_t size, const char* name = "Pixel") {
    const uint8_t uid[16] = {9, 8, 7};
    wire::DiscoMsg m = wire::MakeDisco(uid, wire::kPeerAndroid, name);
    m.hdr = wire::Header::Make(lengthField, uint8_t(type));
    Bytes b(size, 0);
    std::memcpy(b.data(), &m, std::min(size, sizeof m));
    return b;
}

}  // namespace

TEST(Wire, DiscoValidation) {
    struct Case {
        const char* what;
        Bytes datagram;
        bool valid;
    };
    // A valid record needs at least 280 bytes and the discovery type. Its length field, rounded
    // down, must still reach 280: per the cases, 287 lands on 280 and 279 falls below it.
    const Case cases[] = {
        {"280 bytes, type 1", DiscoBytes(wire::kDisco, 280, 280), true},
        {"300 bytes, length 300", DiscoBytes(wire::kDisco, 300, 300), true},
        {"279 bytes", DiscoBytes(wire::kDisco, 280, 279), false},
        {"type 2", DiscoBytes(wire::kCloseConnection, 280, 280), false},
        {"length field 279 rounds down below 280", DiscoBytes(wire::kDisco, 279, 280), false},
        {"length field 287 rounds down to 280", DiscoBytes(wire::kDisco, 287, 280), true},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wire::ParseDisco(c.datagram).has_value(), c.valid) << c.what;
}

TEST(Wire, DiscoFields) {
    Bytes b = DiscoBytes(wire::kDisco, 280, 280);
    // The port is little-endian at bytes 22–23: 0x1388 is 5000.
    b[22] = 0x88;  // port 5000: carried but not used
    b[23] = 0x13;
    const auto m = wire::ParseDisco(b);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->uid[0], 9);
    EXPECT_EQ(m->peerType, wire::kPeerAndroid);
    EXPECT_EQ(m->port, 5000);
    EXPECT_STREQ(m->name, "Pixel");
    // 0x118 is the 280-byte length, and the top byte is type 1.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), Hex({0x18, 0x01, 0, 0x01}));
}

TEST(Wire, DiscoNameWithoutTerminatorIsCut) {
    Bytes b = DiscoBytes(wire::kDisco, 280, 280);
    // The name starts at byte 24, so 256 bytes of 'x' fill it to the end. The parsed name ends
    // after 255 characters, with a terminator in the last byte.
    std::fill(b.begin() + 24, b.end(), uint8_t('x'));
    const auto m = wire::ParseDisco(b);
    ASSERT_TRUE(m);
    EXPECT_EQ(strnlen(m->name, sizeof m->name), 255u);
}
