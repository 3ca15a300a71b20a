// The stream's time line and frame delivery: frames as the assistant sends them (picture memory
// from vm_allocate, as a received region would be) into sample buffers in the stream's queue.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <mach/mach.h>

#include "dalplugin/FrameDelivery.h"
#include "dalplugin/FrameTypeMap.h"
#include "dalplugin/StreamTiming.h"
#include "protocol/dpa/FrameArrived.h"

namespace {

using namespace CMIO::DP::Sample;
using CMIO::DPA::Sample::ArrivedFrame;
using CMIO::DPA::Sample::TimeRecord;
using CMIO::DPA::Sample::VMRegion;

// Presentation times come out in this timescale; with kDuration at 1000, each buffer moves the
// timeline on by 1000/30000 s.
constexpr int32_t kTimescale = 30000;
constexpr int64_t kDuration = 1000;       // 1/30 s
constexpr uint64_t kInterval = 33333333;  // host ticks (ns) between frames
// FakeClock adds this to every host time it converts, so a time that went through the clock is
// 5000 ns later than the frame's own.
constexpr uint64_t kClockOffset = 5000;   // the fake clock's device time runs ahead of host time

// Records the timing events; device time is host time plus a fixed offset.
class FakeClock : public TimingClock {
public:
    // Counting calls lets a test see whether delivery asked for device time at all; the result is
    // host nanoseconds plus the offset, at a nanosecond timescale.
    CMTime HostTimeToDeviceTime(uint64_t hostTime) override {
        ++conversions;
        return CMTimeMake(int64_t(hostTime + kClockOffset), 1'000'000'000);
    }
    // Events are kept in call order, so tests can count them per delivered buffer and check which
    // ones asked to resynchronize.
    void PostTimingEvent(CMTime eventTime, uint64_t hostTime, bool resynchronize) override {
        events.push_back({eventTime, hostTime, resynchronize});
    }
    struct Event {
        CMTime time;
        uint64_t host;
        bool resync;
    };
    std::vector<Event> events;
    int conversions = 0;
};

// Copies a CMTime into the wire record that the frame message carries, field for field.
TimeRecord Rec(CMTime t) {
    return {t.value, t.timescale, t.flags, t.epoch};
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        // Only types 0 and 4 are announced, both yuvs, at 640 x 480 and 1280 x 720; any other type
        // number is unknown to the map, which the Refused cases rely on.
        types.Build({{0, CMFourCC("yuvs"), 640, 480}, {4, CMFourCC("yuvs"), 1280, 720}});
    }
    void TearDown() override { Drain(); }

    // The n-th frame of the assistant's pump: host times kInterval apart, a PTS of its own.
    ArrivedFrame Frame(uint64_t n, uint32_t flags = 0, uint32_t type = 0) {
        ArrivedFrame f;
        f.info.frameType = type;
        // Frame 30, for example, carries host time 1,000,000,000 + 30 x 33,333,333 =
        // 1,999,999,990, the value the dropped-frame tests look for.
        f.info.hostTime = 1'000'000'000 + n * kInterval;
        f.info.timing.duration = Rec(CMTimeMake(kDuration, kTimescale));
        // The frame's own PTS moves 997 ms per frame (frame 3 is 2998/1000 s), far from one
        // duration, so the steady test can show the buffers ignore it.
        f.info.timing.presentationTimeStamp = Rec(CMTimeMake(int64_t(7 + n * 997), 1000));
        f.info.timing.decodeTimeStamp = Rec(kCMTimeInvalid);
        f.info.discontinuityFlags = flags;
        // The picture is a fresh VM region of exactly the type's size; the memset writes n into
        // its first 16 bytes so a test can tell whose memory a buffer holds.
        EXPECT_EQ(VMRegion::Allocate(CMIO::DPA::Sample::FrameBytesOf(type), f.picture), 0);
        std::memset(f.picture.Data(), int(n), 16);
        return f;
    }
    // The frame is moved in, so its region's ownership passes to delivery with it.
    void Send(ArrivedFrame f) { delivery.FrameArrived(std::move(f), types, clock); }

    CMSampleBufferRef Dequeue() {
        return static_cast<CMSampleBufferRef>(
            const_cast<void*>(CMSimpleQueueDequeue(delivery.Queue())));
    }
    void Drain() { delivery.Drain(); }

    // Reads the host time that delivery attached to the buffer, stored as a signed 64-bit
    // CFNumber.
    static uint64_t HostTimeOf(CMSampleBufferRef b) {
        int64_t v = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(
                             CMGetAttachment(b, kCMIOSampleBufferAttachmentKey_HostTime, nullptr)),
                         kCFNumberSInt64Type, &v);
        return uint64_t(v);
    }

    FrameTypeMap types;
    FakeClock clock;
    FrameDelivery delivery;
};

TEST_F(Delivery, SteadyFramesArePresentedOneDurationApartWhateverTheirOwnTimes) {
    // Four frames fit in the queue, so none is dropped and each yields one buffer, numbered 0 to
    // 3.
    for (uint64_t n = 0; n < 4; ++n)
        Send(Frame(n));
    CMTime previous = kCMTimeInvalid;
    for (int i = 0; i < 4; ++i) {
        CMSampleBufferRef b = Dequeue();
        ASSERT_NE(b, nullptr);
        CMTime pts = CMSampleBufferGetPresentationTimeStamp(b);
        EXPECT_EQ(pts.timescale, kTimescale);
        if (i > 0) {
            EXPECT_EQ(pts.value, previous.value + kDuration);
        }
        EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(b), uint64_t(i));
        EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(b), 0u);
        // 614400 is 640 x 480 x 2 bytes, the type 0 picture.
        EXPECT_EQ(CMSampleBufferGetTotalSampleSize(b), 614400u);
        previous = pts;
        CFRelease(b);
    }
    // One timing event per delivered frame, and none resynchronizes while the flags stay clear.
    ASSERT_EQ(clock.events.size(), 4u);
    for (const auto& e : clock.events)
        EXPECT_FALSE(e.resync);
}

struct FirstFrameCase {
    const char* name;
    uint32_t flags;
    int conversions;  // the clock converts the frame's time only without a discontinuity
    bool resync;
};

// Runs the Delivery fixture once per FirstFrameCase, so each case starts on a fresh timeline.
class FirstFrame : public Delivery, public ::testing::WithParamInterface<FirstFrameCase> {};

TEST_P(FirstFrame, TakesItsPresentationTimeFromTheFrame) {
    const FirstFrameCase& c = GetParam();
    // Frame 3 with the case's flags is the first frame this delivery sees.
    ArrivedFrame f = Frame(3, c.flags);
    const CMTime own = CMTimeMake(f.info.timing.presentationTimeStamp.value,
                                  f.info.timing.presentationTimeStamp.timescale);
    Send(std::move(f));
    CMSampleBufferRef b = Dequeue();
    ASSERT_NE(b, nullptr);
    const int64_t nanos = CMTimeConvertScale(own, 1'000'000'000, 1).value;
    // Frame 3's own time is 2,998,000,000 ns, or 2,998,005,000 ns through the clock; rescaled to
    // 30000 both give 89940, since the offset is 0.15 of a tick, so the conversion count is what
    // tells the cases apart.
    const int64_t expectedNanos = c.conversions ? nanos + int64_t(kClockOffset) : nanos;
    CMTime expected = CMTimeConvertScale(CMTimeMake(expectedNanos, 1'000'000'000), kTimescale, 1);
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(b), expected), 0);
    EXPECT_EQ(clock.conversions, c.conversions);
    ASSERT_EQ(clock.events.size(), 1u);
    EXPECT_EQ(clock.events[0].resync, c.resync);
    EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(b), c.flags);
    CFRelease(b);
}

// With flag 8192 delivery skips the clock conversion, posts a resynchronizing event and passes the
// flag on to the buffer.
INSTANTIATE_TEST_SUITE_P(Cases, FirstFrame,
                         ::testing::Values(FirstFrameCase{"without_flag", 0, 1, false},
                                           FirstFrameCase{"with_flag", 8192, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Delivery, FramesDroppedOnAFullQueueExtendTheNextBuffer) {
    for (uint64_t n = 0; n < 30; ++n)
        Send(Frame(n));
    for (uint64_t n = 30; n < 33; ++n)
        Send(Frame(n));  // dropped: the queue holds 30
    EXPECT_EQ(CMSimpleQueueGetCount(delivery.Queue()), 30);
    // The dropped frames stay on the timeline: delivery keeps them as an extension pending for the
    // next buffer.
    EXPECT_TRUE(delivery.Timing().ExtensionPending());
    CMTime lastPts = kCMTimeInvalid;
    for (int i = 0; i < 30; ++i) {
        CMSampleBufferRef b = Dequeue();
        lastPts = CMSampleBufferGetPresentationTimeStamp(b);
        CFRelease(b);
    }
    Send(Frame(33));
    CMSampleBufferRef b = Dequeue();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(HostTimeOf(b), 1'000'000'000 + 30 * kInterval);  // the first dropped frame's
    // Three dropped frames plus frame 33 itself give 4 x 1000 = 4000/30000 s, so the timeline has
    // no gap.
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetDuration(b), CMTimeMake(4 * kDuration, kTimescale)),
              0);
    EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(b), 0x8000u);
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(b).value, lastPts.value + kDuration);
    // Sequence numbers count buffers, not frames: 0 to 29 went out, so this buffer is 30 although
    // it carries frame 33.
    EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(b), 30u);
    CFRelease(b);
    // Applying the extension clears it.
    EXPECT_FALSE(delivery.Timing().ExtensionPending());
}

TEST_F(Delivery, ADroppedFrameWithAFlagMarksAnOverrunAndResynchronisesTheClock) {
    for (uint64_t n = 0; n < 30; ++n)
        Send(Frame(n));
    Send(Frame(30, 8192));  // dropped
    // Drain empties the queue of frames 0 to 29, so the next Dequeue returns frame 31's buffer;
    // clearing the events leaves only that frame's.
    Drain();
    clock.events.clear();
    Send(Frame(31));
    CMSampleBufferRef b = Dequeue();
    ASSERT_NE(b, nullptr);
    // The dropped frame's flag comes through on the next delivered buffer, with 0x40 added.
    EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(b), 8192u | 0x40u);
    ASSERT_EQ(clock.events.size(), 1u);
    EXPECT_TRUE(clock.events[0].resync);
    // Restarted from the delivered frame's own time, not continued.
    const CMTime own = CMTimeMake(7 + 31 * 997, 1000);
    // Frame 31's own time is 30914/1000 s, which is 927420 at timescale 30000.
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(b),
                            CMTimeConvertScale(own, kTimescale, 1)),
              0);
    CFRelease(b);
}

TEST_F(Delivery, SequenceNumbersContinueAcrossStopAndStart) {
    Send(Frame(0));
    Send(Frame(1));
    Drain();
    // Start after Drain begins the timing anew, but the sequence counter survives it, so frame 2
    // still gets number 2.
    delivery.Timing().Start();
    Send(Frame(2));
    CMSampleBufferRef b = Dequeue();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(b), 2u);
    CFRelease(b);
}

TEST_F(Delivery, AnExtensionPendingAtStopIsAppliedAfterTheNextStart) {
    // 31 frames: 30 are queued and frame 30 is dropped, so an extension is pending when Drain
    // stops the stream.
    for (uint64_t n = 0; n < 31; ++n)
        Send(Frame(n));
    Drain();
    delivery.Timing().Start();
    // Frame 40 is the first frame after the start, yet its buffer takes frame 30's host time, as
    // in the full-queue case.
    Send(Frame(40));
    CMSampleBufferRef b = Dequeue();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(HostTimeOf(b), 1'000'000'000 + 30 * kInterval);
    EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(b), 0x8000u);
    CFRelease(b);
}

// The picture memory is the buffer's block: the same bytes, released when the buffer goes.
TEST_F(Delivery, ThePictureIsHandedOverInPlaceAndReleasedWithTheBuffer) {
    // Frame 9 writes 9 into its picture's first byte, which is checked below to show the buffer's
    // block is that same memory.
    ArrivedFrame f = Frame(9);
    void* address = f.picture.Data();
    Send(std::move(f));
    CMSampleBufferRef b = Dequeue();
    ASSERT_NE(b, nullptr);
    char* data = nullptr;
    ASSERT_EQ(
        CMBlockBufferGetDataPointer(CMSampleBufferGetDataBuffer(b), 0, nullptr, nullptr, &data), 0);
    EXPECT_EQ(static_cast<void*>(data), address);
    EXPECT_EQ(data[0], 9);
    CFRelease(b);
    // A second deallocation fails with KERN_INVALID_ADDRESS, which shows that releasing the sample
    // buffer already freed the 614400-byte region.
    EXPECT_EQ(vm_deallocate(mach_task_self(), vm_address_t(address), 614400),
              KERN_INVALID_ADDRESS);  // already gone
}

struct RefusedCase {
    const char* name;
    uint32_t type;        // announced: 0 and 4
    size_t pictureBytes;  // 0: the type's size
    int64_t durationValue;
};

class Refused : public Delivery, public ::testing::WithParamInterface<RefusedCase> {};

// Each case builds by hand a frame that delivery must refuse, and sizes its region so the test can
// check that the region is released.
TEST_P(Refused, FrameIsDroppedWithItsMemoryAndTheNextBufferIsMarked) {
    const RefusedCase& c = GetParam();
    ArrivedFrame f;
    f.info.frameType = c.type;
    f.info.hostTime = 1;
    f.info.timing.duration = Rec(CMTimeMake(c.durationValue, kTimescale));
    f.info.timing.presentationTimeStamp = Rec(CMTimeMake(1, 1000));
    // A zero pictureBytes takes the type's own size, so only the size_of_another_type case brings
    // a picture of the wrong size.
    const size_t bytes = c.pictureBytes ? c.pictureBytes : CMIO::DPA::Sample::FrameBytesOf(c.type);
    ASSERT_EQ(VMRegion::Allocate(bytes, f.picture), 0);
    void* address = f.picture.Data();
    Send(std::move(f));
    EXPECT_EQ(CMSimpleQueueGetCount(delivery.Queue()), 0);
    // The refused frame's memory is freed at once, so deallocating the same range again fails.
    EXPECT_EQ(vm_deallocate(mach_task_self(), vm_address_t(address), bytes), KERN_INVALID_ADDRESS);
    EXPECT_EQ(delivery.RefusedFrames(), 1u);
    Send(Frame(1));
    CMSampleBufferRef b = Dequeue();
    ASSERT_NE(b, nullptr);
    // The buffer after a refusal carries flag 1, and a refused frame takes no sequence number, so
    // Frame(1) gets 0.
    EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(b), 1u);
    EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(b), 0u);
    CFRelease(b);
}

// 1843200 is 1280 x 720 x 2, type 4's size, offered here under type 0; the duration cases use the
// announced types 0 and 4.
INSTANTIATE_TEST_SUITE_P(Cases, Refused,
                         ::testing::Values(RefusedCase{"never_announced_type", 5, 0, kDuration},
                                           RefusedCase{"size_of_another_type", 0, 1843200,
                                                       kDuration},
                                           RefusedCase{"zero_duration", 0, 0, 0},
                                           RefusedCase{"negative_duration", 4, 0, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message that is not a frame message is refused and whatever it carried is released.
TEST_F(Delivery, AMalformedMessageIsRefused) {
    CMIO::DPA::Sample::FrameInfo info;
    info.frameType = 0;
    VMRegion picture;
    ASSERT_EQ(VMRegion::Allocate(100, picture), 0);
    auto m = CMIO::DPA::Sample::EncodeFrameArrived(MACH_PORT_NULL, info, picture.Data(), 100);
    delivery.MessageArrived(&m.head, sizeof(m), types, clock);  // 100 bytes for a 640x480 frame
    EXPECT_EQ(delivery.RefusedFrames(), 1u);
    // A refused message marks the next buffer just as a refused frame does: flag 1 waits in the
    // timing until a buffer is delivered.
    EXPECT_EQ(delivery.Timing().PendingFlags(), 1u);
    picture.Release();  // the message owned it as a received one would; it is gone now
}

TEST(FrameTypeMapTest, RefusesRecordsWhoseSizeIsNotTheirTypesOrWhoseCodecIsUnknown) {
    FrameTypeMap map;
    // Build throws for a record whose size does not match its type number's picture, for the
    // unknown codec avc1, and for type 13 with a 0 x 0 size.
    EXPECT_ANY_THROW(map.Build({{0, CMFourCC("yuvs"), 1920, 1080}}));
    EXPECT_ANY_THROW(map.Build({{0, CMFourCC("avc1"), 640, 480}}));
    EXPECT_ANY_THROW(map.Build({{13, CMFourCC("yuvs"), 0, 0}}));
    // A Build that throws leaves no entries behind.
    EXPECT_TRUE(map.Entries().empty());
    // Type 5 at 1920 x 1080 is accepted, and its description carries the yuvs subtype, the width
    // and a format name.
    map.Build({{5, CMFourCC("yuvs"), 1920, 1080}});
    CMFormatDescriptionRef d = map.DescriptionOf(5);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(d), CMFourCC("yuvs"));
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(d).width, 1920);
    char name[64] = {};
    CFStringGetCString(static_cast<CFStringRef>(CMFormatDescriptionGetExtension(
                           d, kCMFormatDescriptionExtension_FormatName)),
                       name, sizeof(name), kCFStringEncodingUTF8);
    EXPECT_STREQ(name, "Y'CbCr 4:2:2 - uyvy");
}

}  // namespace
