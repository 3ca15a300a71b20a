// The IO entries: the zero-time-stamp line on an injected clock, start and stop counting,
// will-do answers and the input volume applied to a read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "DriverCalls.h"
#include "TestSegment.h"
#include "micplugin/CMacMic.h"
#include "micplugin/HostClock.h"
#include "micplugin/MicEntry.h"

using namespace mictest;

// Counts the allocations of this thread while asked to. The replacement pair is malloc/free on
// both sides; the compiler only sees the standard new inlined against our delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local bool gCountAllocations = false;
// Counted only on the current thread and only while gCountAllocations is set, so allocations
// elsewhere in the process do not disturb a measurement.
thread_local int gAllocations = 0;

void* operator new(size_t size) {
    if (gCountAllocations) ++gAllocations;
    // A zero-byte request is turned into one byte so malloc still returns a distinct pointer; a
    // failed malloc throws bad_alloc, as the standard operator new does.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both deletes free with std::free because the replacement new allocates with std::malloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

// Fake host time in nanoseconds. It is atomic because the driver reads it through FakeNow while
// the test thread writes it.
std::atomic<uint64_t> gNow{1'000'000'000};
uint64_t FakeNow() {
    return gNow.load();
}
// A 1/1 timebase makes one host tick equal one nanosecond, so tests can write times such as
// 80'000'000 for 80 ms directly.
kern_return_t UnitTimebase(mach_timebase_info_t info) {
    info->numer = 1;
    info->denom = 1;
    return KERN_SUCCESS;
}

class Io : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UsePrivateSegment("io"); }
    void SetUp() override {
        // The fake clock is installed before Reload, so each test in the suite runs its IO on gNow
        // and on nothing else.
        micplugin::SetHostClock({FakeNow, UnitTimebase});
        Reload(SharedHost());
    }
    void TearDown() override {
        // StopIO keeps succeeding while starts remain and returns an error once none do (see
        // StartsAndStopsAreCounted), so this loop undoes every start a test left and ends with IO
        // stopped.
        while (NullAudio_StopIO(Driver(), 3, 0) == 0) {
        }
        micplugin::SetHostClock({nullptr, nullptr});
    }
};

// sample starts at -1 so a call that leaves it unwritten cannot pass a check for 0.0.
struct Stamp {
    Float64 sample = -1;
    UInt64 host = 0, seed = 0;
};
Stamp ZeroStamp() {
    Stamp s;
    EXPECT_EQ(NullAudio_GetZeroTimeStamp(Driver(), 3, 0, &s.sample, &s.host, &s.seed), 0);
    return s;
}

// One period is 3840 frames, which is 80 ms at 48000 Hz. At 250 ms three periods are due, yet each
// call moves the stamp forward by at most one period: 3840, then 7680, then 11520, and a further
// call stays at 11520.
TEST_F(Io, ZeroTimeStampsAdvanceOnePeriodPerCall) {
    const uint64_t anchor = gNow.load();
    ASSERT_EQ(NullAudio_StartIO(Driver(), 3, 0), 0);
    Stamp s = ZeroStamp();
    EXPECT_EQ(s.sample, 0.0);
    EXPECT_EQ(s.host, anchor);
    EXPECT_EQ(s.seed, 1u);

    gNow = anchor + 250'000'000;  // 0.25 s: three periods of 80 ms have passed
    s = ZeroStamp();
    EXPECT_EQ(s.sample, 3840.0);
    EXPECT_EQ(s.host, anchor + 80'000'000);
    s = ZeroStamp();
    EXPECT_EQ(s.sample, 7680.0);
    s = ZeroStamp();
    EXPECT_EQ(s.sample, 11520.0);
    EXPECT_EQ(s.host, anchor + 240'000'000);
    s = ZeroStamp();
    EXPECT_EQ(s.sample, 11520.0) << "the fourth period has not passed";

    // Just before and at the end of the fourth period.
    gNow = anchor + 320'000'000 - 1;
    EXPECT_EQ(ZeroStamp().sample, 11520.0);
    // At exactly 320 ms the fourth period counts as passed, while one nanosecond earlier it does
    // not, so the boundary itself belongs to the new period.
    gNow = anchor + 320'000'000;
    EXPECT_EQ(ZeroStamp().sample, 15360.0);
}

// After a stop, a later first start takes the current gNow as the new anchor; the earlier 3840
// frames do not carry over.
TEST_F(Io, ANewFirstStartAnchorsANewTimeLine) {
    ASSERT_EQ(NullAudio_StartIO(Driver(), 3, 0), 0);
    gNow += 100'000'000;
    EXPECT_EQ(ZeroStamp().sample, 3840.0);
    ASSERT_EQ(NullAudio_StopIO(Driver(), 3, 0), 0);
    gNow += 1'000'000'000;
    const uint64_t anchor = gNow.load();
    ASSERT_EQ(NullAudio_StartIO(Driver(), 3, 0), 0);
    const Stamp s = ZeroStamp();
    EXPECT_EQ(s.sample, 0.0);
    EXPECT_EQ(s.host, anchor);
}

TEST_F(Io, StartsAndStopsAreCounted) {
    const AudioObjectPropertyAddress running = Addr(Code("goin"));
    // Stopping with nothing started is an error. Two clients start, goin reads 1, and the reader
    // survives the first stop. It goes null, and goin drops to 0, only after the last stop; a
    // further stop errors again. Starting on object 4 is refused.
    EXPECT_EQ(NullAudio_StopIO(Driver(), 3, 0), kAudioHardwareIllegalOperationError);
    ASSERT_EQ(NullAudio_StartIO(Driver(), 3, 1), 0);
    ASSERT_EQ(NullAudio_StartIO(Driver(), 3, 2), 0);
    EXPECT_EQ(Value<UInt32>(3, running), 1u);
    CMacMic* reader = micplugin::Reader();
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(NullAudio_StopIO(Driver(), 3, 1), 0);
    EXPECT_EQ(micplugin::Reader(), reader) << "one client still runs";
    EXPECT_EQ(Value<UInt32>(3, running), 1u);
    ASSERT_EQ(NullAudio_StopIO(Driver(), 3, 2), 0);
    EXPECT_EQ(micplugin::Reader(), nullptr);
    EXPECT_EQ(Value<UInt32>(3, running), 0u);
    EXPECT_EQ(NullAudio_StopIO(Driver(), 3, 2), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(NullAudio_StartIO(Driver(), 4, 0), kAudioHardwareBadObjectError);
}

TEST_F(Io, WillDoOnlyReadInputAndWriteMix) {
    // Only "read" and "rite" answer will-do; in-place is reported true for every operation, the
    // unknown "zzzz" included. The outputs are seeded with 2 so a call that writes nothing shows.
    const char* ops[] = {"thrd", "cycl", "read", "cinp", "pinp", "pout",
                         "mixo", "pmix", "cmix", "rite", "zzzz"};
    for (const char* op : ops) {
        Boolean willDo = 2, inPlace = 2;
        ASSERT_EQ(NullAudio_WillDoIOOperation(Driver(), 3, 0, Code(op), &willDo, &inPlace), 0);
        const bool expected = std::string(op) == "read" || std::string(op) == "rite";
        EXPECT_EQ(bool(willDo), expected) << op;
        EXPECT_TRUE(inPlace) << op;
    }
}

// One read cycle of 512 frames through the driver.
std::vector<float> Read(AudioObjectID stream = 4, UInt32 op = Code("read")) {
    // Seeded with -5 so samples the driver does not write stay visible; 512 frames of two
    // interleaved channels.
    std::vector<float> out(512 * 2, -5.0f);
    EXPECT_EQ(
        NullAudio_DoIOOperation(Driver(), 3, stream, 0, op, 512, nullptr, out.data(), nullptr), 0);
    return out;
}

TEST_F(Io, ReadsAreScaledByTheInputVolume) {
    TestSegment seg;
    ASSERT_TRUE(seg.Ok());
    ASSERT_EQ(NullAudio_StartIO(Driver(), 3, 0), 0);
    seg.SetConnected(true);

    // Numbered(600) makes frame f read as f + 1 on both channels, per the checks below; at volume
    // 0.0 every sample comes out 0.
    seg.SetFifo(Numbered(600));
    std::vector<float> out = Read();  // volume at its load value 0.0
    for (float v : out)
        ASSERT_EQ(v, 0.0f);

    ASSERT_EQ(Set(5, Addr(Code("lcsv")), 0.5f), 0);
    seg.SetFifo(Numbered(600));
    out = Read();
    // With the volume at 0.5, frame 0 reads 0.5 and frame 511 reads 256.
    for (int f = 0; f < 512; ++f) {
        ASSERT_EQ(out[2 * f], 0.5f * float(f + 1)) << f;
        ASSERT_EQ(out[2 * f + 1], 0.5f * float(f + 1)) << f;
    }
    // Mute is kept and reported, not applied.
    ASSERT_EQ(Set(6, Addr(Code("bcvl")), UInt32(1)), 0);
    seg.SetFifo(Numbered(600));
    // Index 2 is frame 1, whose input is 2; at volume 0.5 it reads 1.0 even with mute set to 1.
    EXPECT_EQ(Read()[2], 1.0f);
    seg.SetConnected(false);
}

TEST_F(Io, ReadCyclesAllocateNothing) {
    TestSegment seg;
    ASSERT_TRUE(seg.Ok());
    ASSERT_EQ(NullAudio_StartIO(Driver(), 3, 0), 0);
    ASSERT_EQ(Set(5, Addr(Code("lcsv")), 1.0f), 0);
    seg.SetConnected(true);
    std::vector<float> out(512 * 2);
    // The FIFO is refilled to kAudioMaxBytes each cycle. Counting is switched on only around
    // DoIOOperation, so the vector work in SetFifo is not counted.
    const std::vector<float> full = Numbered(CamSharedMem::kAudioMaxBytes / 4);
    int allocations = 0;
    for (int cycle = 0; cycle < 150; ++cycle) {  // the last ones trim
        seg.SetFifo(full);
        gAllocations = 0;
        gCountAllocations = true;
        NullAudio_DoIOOperation(Driver(), 3, 4, 0, Code("read"), 512, nullptr, out.data(), nullptr);
        gCountAllocations = false;
        allocations += gAllocations;
    }
    EXPECT_EQ(allocations, 0);
    gAllocations = 0;
    gCountAllocations = true;
    // A positive control: one counted new proves a zero total means no allocation and not a broken
    // counter.
    int* volatile probe = new int(1);  // the counter itself works (not elided: volatile)
    delete probe;
    gCountAllocations = false;
    EXPECT_EQ(gAllocations, 1);
    // At volume 1.0 the first frame would read 1.0; reading 2.0 shows the last cycles dropped the
    // first sample.
    EXPECT_EQ(out[0], 2.0f) << "the last cycles trimmed (the first sample dropped)";
    seg.SetConnected(false);
}

TEST_F(Io, OtherOperationsAndStreams) {
    ASSERT_EQ(NullAudio_StartIO(Driver(), 3, 0), 0);
    // A write mix on output stream 8 leaves the -5 seed. A read on object 5 is a bad object, and a
    // null output buffer is an illegal operation.
    const std::vector<float> untouched = Read(8, Code("rite"));
    EXPECT_EQ(untouched[0], -5.0f) << "a write mix does nothing";
    std::vector<float> out(16);
    EXPECT_EQ(
        NullAudio_DoIOOperation(Driver(), 3, 5, 0, Code("read"), 8, nullptr, out.data(), nullptr),
        kAudioHardwareBadObjectError);
    EXPECT_EQ(
        NullAudio_DoIOOperation(Driver(), 3, 4, 0, Code("read"), 8, nullptr, nullptr, nullptr),
        kAudioHardwareIllegalOperationError);
    // Begin and End of an IO operation succeed on device 3 and are refused on box 2.
    EXPECT_EQ(NullAudio_BeginIOOperation(Driver(), 3, 0, Code("read"), 512, nullptr), 0);
    EXPECT_EQ(NullAudio_EndIOOperation(Driver(), 3, 0, Code("read"), 512, nullptr), 0);
    EXPECT_EQ(NullAudio_BeginIOOperation(Driver(), 2, 0, Code("read"), 512, nullptr),
              kAudioHardwareBadObjectError);
}

}  // namespace
