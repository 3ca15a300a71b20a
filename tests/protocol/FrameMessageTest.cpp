// The messages the assistant sends on its own, byte for byte, and the plug-in's checking of a
// received frame message.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <mach/mach.h>

#include "protocol/dpa/FrameArrived.h"
#include "protocol/dpa/StatesChanged.h"

namespace {

using namespace CMIO::DPA::Sample;
using namespace CMIO::DPA::Sample::Messages;

// Copies sizeof(T) bytes from the offset, so fields at offsets not aligned for T, such as the
// pointer at 28, are read without alignment or aliasing trouble.
template <typename T>
T At(const void* base, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof(T));
    return v;
}

// Each expected byte count is width × height × 2, e.g. 640 × 480 × 2 = 614400 and 1920 × 1080 × 2
// = 4147200; type 13 and 0xFFFFFFFF must give zero size and zero bytes.
TEST(FrameTypes, SizesAndBytes) {
    struct Case {
        FrameType type;
        uint32_t width, height, bytes;
    };
    const Case cases[] = {{0, 640, 480, 614400},
                          {1, 720, 480, 691200},
                          {7, 720, 480, 691200},
                          {2, 720, 486, 699840},
                          {9, 720, 576, 829440},
                          {4, 1280, 720, 1843200},
                          {10, 1280, 720, 1843200},
                          {5, 1920, 1080, 4147200},
                          {6, 3840, 2160, 16588800},
                          {12, 3840, 2160, 16588800},
                          {13, 0, 0, 0},
                          {0xFFFFFFFF, 0, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(FrameSizeOf(c.type).width, c.width) << c.type;
        EXPECT_EQ(FrameSizeOf(c.type).height, c.height) << c.type;
        EXPECT_EQ(FrameBytesOf(c.type), c.bytes) << c.type;
    }
}

// With a short path in the zero-filled field the read stops at the first zero byte; with the field
// filled to its end the result must be exactly 512 characters, so the read never goes past the
// field.
TEST(DeviceStateRecord, RegistryPathStaysInsideItsField) {
    DeviceState s{};
    s.guid = 5120;
    std::memcpy(s.registryPath, "IOService:/IOResources/IOVideoSampleDevice", 42);
    EXPECT_EQ(RegistryPathOf(s), "IOService:/IOResources/IOVideoSampleDevice");
    std::memset(s.registryPath, 'x', sizeof(s.registryPath));  // unterminated
    EXPECT_EQ(RegistryPathOf(s).size(), 512u);
}

// The picture size 1843200 is 1280 × 720 × 2, the byte count for frame type 4. The 64-bit
// out-of-line descriptor occupies offsets 28 to 43 (address, flag bytes, size), the frame type
// follows at 44 and host time at 48. For the presentation time stamp {-5, 30000, 3, 7}, its first
// field lands at 80 and its fourth at 96.
TEST(FrameArrivedLayout, The144ByteMessageFor1280x720) {
    static uint8_t picture[16];
    FrameInfo info;
    info.frameType = 4;
    info.hostTime = 0x1122334455667788;
    info.timing.duration = {1000, 30000, 1, 0};
    info.timing.presentationTimeStamp = {-5, 30000, 3, 7};
    info.timing.decodeTimeStamp = {0, 0, 0, 0};
    info.discontinuityFlags = 0x8000;
    FrameArrivedMessage m = EncodeFrameArrived(0x4321, info, picture, 1843200);
    const void* b = &m;
    EXPECT_EQ(At<uint32_t>(b, 0), 0x80000013u);
    EXPECT_EQ(At<uint32_t>(b, 4), 144u);
    EXPECT_EQ(At<uint32_t>(b, 8), 0x4321u);
    EXPECT_EQ(At<uint32_t>(b, 12), 0u);
    EXPECT_EQ(At<uint32_t>(b, 16), 0u);
    EXPECT_EQ(At<int32_t>(b, 20), 3);
    EXPECT_EQ(At<uint32_t>(b, 24), 1u);
    EXPECT_EQ(At<void*>(b, 28), static_cast<void*>(picture));
    EXPECT_EQ(At<uint8_t>(b, 36), 0);  // the assistant keeps its buffer
    EXPECT_EQ(At<uint8_t>(b, 37), 1);  // virtual copy
    EXPECT_EQ(At<uint8_t>(b, 38), 0);
    EXPECT_EQ(At<uint8_t>(b, 39), 1);  // out of line
    EXPECT_EQ(At<uint32_t>(b, 40), 1843200u);
    EXPECT_EQ(At<uint32_t>(b, 44), 4u);
    EXPECT_EQ(At<uint64_t>(b, 48), 0x1122334455667788u);
    EXPECT_EQ(At<int64_t>(b, 56), 1000);
    EXPECT_EQ(At<int32_t>(b, 64), 30000);
    EXPECT_EQ(At<int64_t>(b, 80), -5);
    EXPECT_EQ(At<int64_t>(b, 96), 7);
    EXPECT_EQ(At<uint32_t>(b, 128), 0x8000u);
    EXPECT_EQ(At<uint32_t>(b, 132), 0u);
    EXPECT_EQ(At<uint64_t>(b, 136), 0u);
}

// Each notification must be a bare 24-byte header whose first word is 18
// (MACH_MSG_TYPE_MOVE_SEND_ONCE), with the notification id at offset 20. The reader must refuse a
// foreign id, 20 bytes where 24 are needed, and the complex bit.
TEST(StatesChangedLayout, HeaderOnlyMovedSendOnce) {
    for (NotificationId id :
         {kDeviceStatesChanged, kControlStatesChanged, kPropertyStatesChanged}) {
        Notification m = EncodeStatesChanged(0x99, id);
        EXPECT_EQ(At<uint32_t>(&m, 0), 18u);
        EXPECT_EQ(At<uint32_t>(&m, 4), 24u);
        EXPECT_EQ(At<uint32_t>(&m, 8), 0x99u);
        EXPECT_EQ(At<uint32_t>(&m, 12), 0u);
        EXPECT_EQ(At<uint32_t>(&m, 16), 0u);
        EXPECT_EQ(At<int32_t>(&m, 20), int32_t(id));
        EXPECT_EQ(ReadStatesChanged(&m.head, sizeof(m)), id);
    }
    Notification other = EncodeStatesChanged(0x99, kDeviceStatesChanged);
    other.head.msgh_id = 3;
    EXPECT_FALSE(ReadStatesChanged(&other.head, sizeof(other)));
    other.head.msgh_id = 0;
    EXPECT_FALSE(ReadStatesChanged(&other.head, 20));  // cut short
    other.head.msgh_bits |= MACH_MSGH_BITS_COMPLEX;
    EXPECT_FALSE(ReadStatesChanged(&other.head, sizeof(other)));
}

// A frame message as it would arrive, its picture in a fresh region of `regionBytes`.
struct Arrived {
    // Room for the largest trailer, as a receive buffer would have; alignas(8) lets the header and
    // 8-byte fields be used in place through the casts.
    alignas(8) uint8_t bytes[sizeof(FrameArrivedMessage) + MAX_TRAILER_SIZE] = {};
    mach_msg_header_t* Head() { return reinterpret_cast<mach_msg_header_t*>(bytes); }
    FrameArrivedMessage& Message() { return *reinterpret_cast<FrameArrivedMessage*>(bytes); }
};

// Only the complex bit is set, as on a received message. Release hands the pages to the message,
// so whoever takes or refuses the frame must free them. If the allocation fails, the ASSERT
// returns early and the buffer stays all zeros.
void MakeArrived(Arrived& a, FrameType type, uint32_t regionBytes) {
    VMRegion region;
    ASSERT_EQ(VMRegion::Allocate(regionBytes, region), KERN_SUCCESS);
    FrameInfo info;
    info.frameType = type;
    FrameArrivedMessage m = EncodeFrameArrived(MACH_PORT_NULL, info, region.Data(), regionBytes);
    m.head.msgh_bits = MACH_MSGH_BITS_COMPLEX;
    region.Release();
    std::memcpy(a.bytes, &m, sizeof(m));
}

// Type 0 needs 640 × 480 × 2 = 614400 bytes, which this region has. Taking the frame clears the
// message's address, so the pages have a single owner, f.picture.
TEST(TakeFrameArrived, AcceptsAPictureOfItsFrameTypeSize) {
    Arrived a;
    MakeArrived(a, 0, 614400);
    ArrivedFrame f;
    ASSERT_TRUE(TakeFrameArrived(a.Head(), sizeof(a.bytes), f));
    EXPECT_EQ(f.picture.Size(), 614400u);
    const void* left = a.Message().frame.address;
    EXPECT_EQ(left, nullptr);  // taken out of the message
}

// Each case damages one thing: the size (type 4 needs 1843200, so 1843199 fails), the type, a
// header or descriptor field, or the byte count held (100, or a msgh_size of 148 beyond the 144
// held). Refusal must leave the picture empty.
TEST(TakeFrameArrived, RefusesDamagedFramesAndReleasesThem) {
    struct Case {
        const char* what;
        FrameType type;
        uint32_t region;
        std::function<void(FrameArrivedMessage&, size_t&)> damage;
    };
    const Case cases[] = {
        {"picture smaller than its frame type", 4, 1843199, nullptr},
        {"picture larger than its frame type", 0, 1843200, nullptr},
        {"unknown frame type", 13, 4096, nullptr},
        {"size field disagrees", 0, 614400,
         [](FrameArrivedMessage& m, size_t&) { m.frame.size = 4096; }},
        {"not complex", 0, 614400, [](FrameArrivedMessage& m, size_t&) { m.head.msgh_bits = 0; }},
        {"two descriptors", 0, 614400,
         [](FrameArrivedMessage& m, size_t&) { m.body.msgh_descriptor_count = 2; }},
        {"wrong id", 0, 614400, [](FrameArrivedMessage& m, size_t&) { m.head.msgh_id = 2; }},
        {"cut short", 0, 614400, [](FrameArrivedMessage&, size_t& held) { held = 100; }},
        {"size field says more than arrived", 0, 614400,
         [](FrameArrivedMessage& m, size_t&) { m.head.msgh_size = 148; }},
        {"port where the picture should be", 0, 614400,
         [](FrameArrivedMessage& m, size_t&) { m.frame.type = MACH_MSG_PORT_DESCRIPTOR; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Arrived a;
        MakeArrived(a, c.type, c.region);
        void* picture = a.Message().frame.address;
        size_t held = sizeof(FrameArrivedMessage);
        if (c.damage) c.damage(a.Message(), held);
        ArrivedFrame f;
        EXPECT_FALSE(TakeFrameArrived(a.Head(), held, f));
        EXPECT_EQ(f.picture.Size(), 0u);
        // The test frees the pages itself only where they cannot be taken: the descriptor is not
        // out-of-line, or the held bytes end before the descriptor's end at 44; in all other cases
        // refusal is expected to release them.
        if (a.Message().frame.type != MACH_MSG_OOL_DESCRIPTOR || held < 44)
            vm_deallocate(mach_task_self(), vm_address_t(picture), c.region);
    }
}

}  // namespace
