// Framing of the phone's byte stream: messages come out whole and unchanged however the bytes
// are split, reads never reach into the next message, and the length rules hold at their edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/wire/MessageFramer.h"

namespace {

using wire::Bytes;
using Step = wire::MessageFramer::Step;

// Builds a message of `size` bytes whose header carries `lengthField` and `type`. The bytes after
// the header follow a pattern of index and type, so a shifted or mixed-up message would not
// compare equal. The length field may differ from size: the header-alone cases pass lengths 0, 3
// and 4 with a 4-byte message.
Bytes Message(uint32_t lengthField, uint8_t type, size_t size) {
    Bytes m(size, 0);
    for (size_t i = sizeof(wire::Header); i < size; ++i)
        m[i] = uint8_t(i * 7 + type);
    const wire::Header h = wire::Header::Make(lengthField, type);
    std::memcpy(m.data(), &h, sizeof h);
    return m;
}

Bytes Join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What one feed produced: the messages in order, whether a length was refused, and how many stream
// bytes went in before it stopped.
struct Outcome {
    std::vector<Bytes> messages;
    bool tooLong = false;
    size_t consumed = 0;
};

// Feeds STREAM in reads of at most PIECE bytes, as a socket would deliver them.
Outcome Feed(wire::MessageFramer& framer, const Bytes& stream, size_t piece) {
    Outcome out;
    while (out.consumed < stream.size()) {
        const std::span<uint8_t> space = framer.Space();
        // Each read is capped by the framer's Space as well as by `piece`, so a read never takes
        // bytes of the next message, even with pieces larger than the stream.
        const size_t n = std::min({piece, space.size(), stream.size() - out.consumed});
        std::memcpy(space.data(), stream.data() + out.consumed, n);
        out.consumed += n;
        const Step step = framer.Received(n);
        // Stopping here lets `consumed` show exactly how far the framer read before refusing.
        if (step == Step::kTooLong) {
            out.tooLong = true;
            break;
        }
        if (step == Step::kMessage) {
            // The message is copied out before the next read.
            const auto bytes = wire::MessageBytes(framer.Message());
            out.messages.emplace_back(bytes.begin(), bytes.end());
        }
    }
    return out;
}

TEST(MessageFramer, SplitsStreamsIntoWholeMessages) {
    const Bytes video = Message(40, wire::kVideoFrame, 40);
    const Bytes ack = Message(8, wire::kVideoAck, 8);
    const Bytes largest =
        Message(wire::kMaxMessageLength, wire::kVideoFrame, wire::kMaxMessageLength);
    struct Case {
        const char* what;
        std::vector<Bytes> messages;
        std::vector<size_t> pieces;
    };
    // A piece of 1 gives every byte its own read, and 4096 delivers most streams whole. In the
    // header-alone cases, lengths 0, 3 and 4 all yield just the 4 header bytes, and the ack that
    // follows must still come out intact.
    const Case cases[] = {
        {"one message", {video}, {1, 3, 5, 40, 4096}},
        {"back to back", {video, ack, video, ack}, {1, 2, 4, 7, 4096}},
        {"length 0 is a header alone", {Message(0, wire::kHmdQuery, 4), ack}, {1, 3, 4096}},
        {"length 3 is a header alone", {Message(3, wire::kHmdQuery, 4), ack}, {1, 2, 4096}},
        {"length 4 is a header alone", {Message(4, wire::kHmdQuery, 4), ack}, {1, 4096}},
        {"the largest length", {largest, ack}, {65536, 1 << 21}},
    };
    // Each piece size gets a fresh framer, so no state carries over between runs.
    for (const Case& c : cases) {
        for (size_t piece : c.pieces) {
            wire::MessageFramer framer;
            const Outcome out = Feed(framer, Join(c.messages), piece);
            EXPECT_FALSE(out.tooLong) << c.what << ", pieces of " << piece;
            EXPECT_EQ(out.messages, c.messages) << c.what << ", pieces of " << piece;
        }
    }
}

TEST(MessageFramer, SpaceEndsWithTheMessageInHand) {
    wire::MessageFramer framer;
    const Bytes m = Message(10, wire::kCamButtonType, 10);
    // Space starts as one header's worth. After 3 header bytes only 1 is left. Once the header is
    // whole, Space is the rest of the message: length 10 − 4 = 6. After the message, it is a
    // header again.
    EXPECT_EQ(framer.Space().size(), sizeof(wire::Header));
    std::memcpy(framer.Space().data(), m.data(), 3);
    EXPECT_EQ(framer.Received(3), Step::kNeedMore);
    EXPECT_EQ(framer.Space().size(), 1u);
    std::memcpy(framer.Space().data(), m.data() + 3, 1);
    EXPECT_EQ(framer.Received(1), Step::kNeedMore);
    EXPECT_EQ(framer.Space().size(), 6u);
    std::memcpy(framer.Space().data(), m.data() + 4, 6);
    EXPECT_EQ(framer.Received(6), Step::kMessage);
    EXPECT_EQ(framer.Space().size(), sizeof(wire::Header));
}

TEST(MessageFramer, RefusesLengthsAboveTheLargest) {
    for (uint32_t length : {wire::kMaxMessageLength + 1, wire::kLengthMask}) {
        for (size_t piece : {size_t(1), size_t(4096)}) {
            wire::MessageFramer framer;
            // A valid ack comes first, to show that the refusal keeps the message before it. The
            // refused header uses type 8 and a body of 64 bytes that must never be read.
            const Bytes stream = Join({Message(8, wire::kVideoAck, 8), Message(length, 8, 64)});
            const Outcome out = Feed(framer, stream, piece);
            EXPECT_TRUE(out.tooLong) << length;
            // Nothing past the refused header is read, and nothing more is accepted.
            EXPECT_EQ(out.consumed, 8 + sizeof(wire::Header)) << length;
            EXPECT_EQ(out.messages.size(), 1u) << length;
            // After a refusal the framer offers no space and keeps answering kTooLong, until
            // Reset.
            EXPECT_TRUE(framer.Space().empty());
            EXPECT_EQ(framer.Received(1), Step::kTooLong);
        }
    }
}

TEST(MessageFramer, ReceivedNeverCountsPastItsSpace) {
    wire::MessageFramer framer;
    const Bytes ack = Message(8, wire::kVideoAck, 8);
    std::memcpy(framer.Space().data(), ack.data(), 4);
    // A count larger than the space offered is taken as just the 4 bytes that fit, so the next 4
    // bytes complete the 8-byte ack.
    EXPECT_EQ(framer.Received(100), Step::kNeedMore);  // only the header's 4 count
    std::memcpy(framer.Space().data(), ack.data() + 4, 4);
    EXPECT_EQ(framer.Received(4), Step::kMessage);
}

TEST(MessageFramer, ResetStartsAFreshStream) {
    wire::MessageFramer framer;
    const Bytes ack = Message(8, wire::kVideoAck, 8);
    EXPECT_TRUE(Feed(framer, Message(wire::kLengthMask, wire::kVideoFrame, 4), 4).tooLong);
    framer.Reset();
    EXPECT_EQ(Feed(framer, ack, 4096).messages, std::vector<Bytes>{ack});
    Feed(framer, Bytes(ack.begin(), ack.begin() + 6), 4096);  // half a message in hand
    framer.Reset();
    EXPECT_EQ(Feed(framer, ack, 4096).messages, std::vector<Bytes>{ack});
}

}  // namespace
