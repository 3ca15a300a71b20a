// The segment reader: draining, silence, the trimming that holds the delay near 200 ms, the
// attach rules and the error mailbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "TestSegment.h"
#include "common/ClockAndErrors.h"
#include "micplugin/CMacMic.h"
#include "micplugin/FifoDrain.h"
#include "micplugin/MicEntry.h"
#include "micplugin/MicHW.h"
#include "shared/SegmentLock.h"
#include "shared/SegmentName.h"

using namespace mictest;

namespace {

// Frames per cycle; each frame is two interleaved floats (left, right), so one cycle is 1024
// floats.
constexpr int kFrames = 512;

struct Cycle {
    // Prefilled with -99 so that any frame the reader leaves unwritten fails SilentFrom, which
    // accepts only exact zeros.
    std::vector<float> out = std::vector<float>(kFrames * 2, -99.0f);
    float* data() { return out.data(); }
    float Left(int f) const { return out[2 * f]; }
    float Right(int f) const { return out[2 * f + 1]; }
    bool SilentFrom(int first) const {
        for (size_t i = size_t(first) * 2; i < out.size(); ++i)
            if (out[i] != 0.0f) return false;
        return true;
    }
};

// The fill level is in bytes and a step of 0 means no trimming: 38591 bytes still gives 0, 38592
// bytes (9648 four-byte samples) is the first level that trims, and the step shrinks as the level
// grows, down to 2 for very large levels.
TEST(TrimStep, Table) {
    struct Case {
        uint32_t lowest;
        uint32_t step;
    } cases[] = {
        {0, 0},      {38591, 0},   {38592, 1000}, {40320, 100},
        {47996, 20}, {38784, 500}, {1000000, 2},  {4000000000u, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(micplugin::TrimStep(c.lowest), c.step) << c.lowest;
}

// The samples are numbered from 0, so with step 3 the indices 0, 3, 6, 9 and 12 are dropped; ten
// frames therefore consume 15 samples, and that count of consumed samples is what DrainFifo
// returns.
TEST(DrainFifo, DropsEveryStepthSampleStartingWithTheFirst) {
    auto seg = std::make_unique<CamSharedMem::Segment>();
    const auto samples = Numbered(300, 0.0f);
    std::memcpy(seg->audioSamples, samples.data(), samples.size() * 4);
    // 300 floats of four bytes each.
    seg->audioBytes = 1200;
    float out[2 * 10];
    EXPECT_EQ(micplugin::DrainFifo(*seg, out, 10, 3), 15u);
    const float expect[] = {1, 2, 4, 5, 7, 8, 10, 11, 13, 14};
    for (int f = 0; f < 10; ++f) {
        EXPECT_EQ(out[2 * f], expect[f]);
        EXPECT_EQ(out[2 * f + 1], expect[f]);
    }
    // The 285 samples that were not taken are moved to the front of the FIFO, so sample 15 becomes
    // the first.
    EXPECT_EQ(seg->audioBytes, (300u - 15u) * 4);
    EXPECT_EQ(seg->audioSamples[0], 15.0f);
}

TEST(DrainFifo, AFillLevelBeyondTheFifoIsClamped) {
    auto seg = std::make_unique<CamSharedMem::Segment>();
    seg->audioBytes = 0xFFFFFFF3u;  // another process wrote nonsense
    std::vector<float> out(2 * 20000);
    // The impossible level is treated as a full FIFO; with step 0 nothing is dropped, so the whole
    // FIFO is consumed and the level ends at zero.
    EXPECT_EQ(micplugin::DrainFifo(*seg, out.data(), 20000, 0), CamSharedMem::kAudioMaxBytes / 4);
    EXPECT_EQ(seg->audioBytes, 0u);
}

class Reader : public ::testing::Test {
protected:
    // Runs before any fixture is built, so TOVRA_SEGMENT already names this suite's segment when
    // the seg member attaches.
    static void SetUpTestSuite() { UsePrivateSegment("reader"); }
    void SetUp() override {
        ASSERT_TRUE(seg.Ok());
        ASSERT_TRUE(mic.Initialize());
        // Cases assume a connected phone unless they change it.
        seg.SetConnected(true);
    }
    TestSegment seg;
    CMacMic mic;
};

TEST_F(Reader, AttachEmptiesTheFifo) {
    seg.SetFifo(Numbered(500));
    CMacMic second;
    ASSERT_TRUE(second.Initialize());
    // The second reader's attach empties the 500 queued samples, even though the first reader is
    // still attached.
    EXPECT_EQ(seg.FifoBytes(), 0u);
}

// One cycle: the FIFO's first samples on both channels, silence after them, and what it does
// not take stays in the FIFO in order.
TEST_F(Reader, OneCycleTakesTheFrontOfTheFifo) {
    struct Case {
        const char* what;
        bool phone;
        size_t queued;  // samples numbered from 1
        int taken;      // frames that carry samples
        uint32_t left;  // FIFO bytes after the cycle
    };
    // Without a phone, 700 samples (2800 bytes) stay untouched; with 1000 queued samples, one
    // cycle takes 512 and leaves 488 (1952 bytes).
    const Case cases[] = {
        {"no phone: silence, the FIFO stays", false, 700, 0, 2800},
        {"short FIFO: its samples, then silence", true, 100, 100, 0},
        {"long FIFO: one cycle, the rest stays", true, 1000, kFrames, 1952},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seg.SetConnected(c.phone);
        seg.SetFifo(Numbered(c.queued));
        Cycle out;
        mic.FillAudioBuffer(out.data(), kFrames);
        for (int f = 0; f < c.taken; ++f) {
            ASSERT_EQ(out.Left(f), float(f + 1));
            ASSERT_EQ(out.Right(f), float(f + 1));
        }
        EXPECT_TRUE(out.SilentFrom(c.taken));
        ASSERT_EQ(seg.FifoBytes(), c.left);
        // An empty FIFO has no front or back sample to check.
        if (c.left == 0) continue;
        // The front is the first sample not taken and the back is the last one queued, so the
        // remainder keeps its order.
        EXPECT_EQ(seg->audioSamples[0], float(c.taken + 1));
        EXPECT_EQ(seg->audioSamples[c.left / 4 - 1], float(c.queued));
    }
}

TEST_F(Reader, TrimsOnlyOnceAHundredCyclesStayedAbove200ms) {
    // 10080 samples, refilled before each cycle so the level never drops to 200 ms or below.
    constexpr size_t kLevel = 40320 / 4;  // 210 ms
    for (int cycle = 1; cycle <= 99; ++cycle) {
        seg.SetFifo(Numbered(kLevel));
        Cycle c;
        mic.FillAudioBuffer(c.data(), kFrames);
        // Samples are numbered from 1, so a first output of 1.0 shows that nothing was dropped.
        ASSERT_EQ(c.Left(0), 1.0f) << "cycle " << cycle << " trimmed";
        ASSERT_EQ(seg.FifoBytes(), (kLevel - kFrames) * 4);
    }
    // Numbered from 0 here, so each value equals its FIFO index and the dropped indices can be
    // read off directly.
    seg.SetFifo(Numbered(kLevel, 0.0f));
    Cycle c;
    mic.FillAudioBuffer(c.data(), kFrames);
    // Step 100: samples 0, 100, 200 ... are dropped.
    for (int f = 0; f < kFrames; ++f) {
        // Step 100 drops indices 0, 100, 200 and so on; for example f=98 gives 99, f=99 gives 101
        // (100 was dropped), and f=511 gives 517.
        const float want = float(f + f / 99 + 1);
        ASSERT_EQ(c.Left(f), want) << f;
        ASSERT_EQ(c.Right(f), want) << f;
    }
    // 512 frames plus the 6 samples dropped at 0, 100, 200, 300, 400 and 500 consume 518 samples.
    EXPECT_EQ(seg.FifoBytes(), (kLevel - 518) * 4);
}

TEST_F(Reader, LowestLevelDecidesBetween38591And38592Bytes) {
    for (uint32_t lowest : {38591u, 38592u}) {
        // A fresh reader for each value, so its record of the lowest level starts from the two
        // cases' own 100 cycles.
        CMacMic fresh;
        ASSERT_TRUE(fresh.Initialize());
        for (int cycle = 0; cycle < 100; ++cycle) {
            // Every cycle except the 50th refills to 11000 samples, so the 50th level alone
            // decides the lowest level seen.
            seg.SetFifo(Numbered(cycle == 50 ? lowest / 4 : 11000, 0.0f));
            if (cycle == 50 && lowest % 4) {
                CamSharedMem::Segment& s = *seg;
                s.audioBytes = lowest;  // a level that is not whole samples is cut down
            }
            Cycle c;
            fresh.FillAudioBuffer(c.data(), kFrames);
        }
        seg.SetFifo(Numbered(11000, 0.0f));
        Cycle c;
        fresh.FillAudioBuffer(c.data(), kFrames);
        // With values from 0, a trim drops index 0 first, so a first output of 1.0 rather than 0.0
        // means a trim happened.
        const bool trimmed = c.Left(0) == 1.0f;
        EXPECT_EQ(trimmed, lowest == 38592u) << lowest;
        if (trimmed) {
            // Step 1000 drops nothing else among the first 1000 indices, so frame 511 holds 512.
            EXPECT_EQ(c.Left(511), 512.0f) << "step 1000 drops one in 1000";
        }
    }
}

TEST_F(Reader, AFifoHeldByAnotherProcessGivesSilenceInsteadOfWaiting) {
    seg.SetFifo(Numbered(1000));
    CamSharedMem::SegmentMapping holder;  // the application's side, stuck while holding the lock
    ASSERT_TRUE(holder.Attach(CamSharedMem::SegmentName(), false));
    std::promise<void> held, release;
    std::thread stuck([&] {
        CamSharedMem::SegmentLock lock(holder.Mutex(), std::chrono::seconds(2));
        // Signals only after the lock is taken, so the cycle below is sure to meet a held mutex.
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // The holder lets go only after the cycle returned: a cycle that waited for it never would.
    Cycle c;
    mic.FillAudioBuffer(c.data(), kFrames);
    release.set_value();
    stuck.join();
    EXPECT_TRUE(c.SilentFrom(0));
    // 1000 samples are still queued.
    EXPECT_EQ(seg.FifoBytes(), 4000u) << "the FIFO is left alone";
}

TEST_F(Reader, ErrorsGoToTheMailboxWithTheMicrophonesPrefix) {
    CamSharedMem::Segment& s = *seg;
    // Empties the mailbox so that the first error written later wins.
    s.moduleError[0] = 0;
    StartHW();
    ASSERT_NE(micplugin::Reader(), nullptr);
    micplugin::InstallErrorSink();
    MyErr("mm", 56);
    MyErr("mm", 72);  // the first text waiting wins
    // The text is the "mi" prefix, the module and the code, joined by colons.
    EXPECT_STREQ(s.moduleError, "mi:mm:56");
    StopHW();
    s.moduleError[0] = 0;
    MyErr("mm", 99);  // no reader: dropped
    EXPECT_EQ(s.moduleError[0], 0);
    // Removes the sink so that later tests' errors go nowhere.
    SetErrorSink(nullptr);
}

TEST(ReaderEntries, WithoutAReaderEveryCycleIsSilence) {
    UsePrivateSegment("none");
    // Makes sure no reader is left over from an earlier test.
    StopHW();
    Cycle c;
    FillAudioBuffer(c.data(), kFrames);
    EXPECT_TRUE(c.SilentFrom(0));
}

// Starting and stopping races the IO thread's cycles: each cycle keeps the reader it took.
TEST_F(Reader, StoppingDuringACycleLeavesThatCycleItsReader) {
    std::atomic<bool> done{false};
    std::thread io([&] {
        Cycle c;
        // Calls the plug-in's entry point, not a CMacMic, so each cycle must take whichever reader
        // exists at that moment; the bound ends the thread even if done is never set.
        for (int i = 0; i < 200000 && !done.load(); ++i)
            FillAudioBuffer(c.data(), kFrames);
    });
    for (int i = 0; i < 300; ++i) {
        seg.SetFifo(Numbered(4000));
        StartHW();
        StopHW();
    }
    done = true;
    io.join();
    // The loop's last call was StopHW, so no reader remains.
    EXPECT_EQ(micplugin::Reader(), nullptr);
}

TEST(ReaderEntries, StartTwiceKeepsOneReader) {
    UsePrivateSegment("twice");
    StartHW();
    CMacMic* first = micplugin::Reader();
    ASSERT_NE(first, nullptr);
    StartHW();
    // A second start neither replaces the reader nor counts: the single StopHW below clears it.
    EXPECT_EQ(micplugin::Reader(), first);
    StopHW();
    EXPECT_EQ(micplugin::Reader(), nullptr);
}

// No TestSegment is attached here, so the plug-in's reader is the only process holding the
// segment.
TEST(ReaderEntries, LastToLeaveRemovesTheNameAndTheNextStartCreatesAFreshSegment) {
    const std::string name = UsePrivateSegment("last");
    StartHW();
    ASSERT_NE(micplugin::Reader(), nullptr);
    // Marks the old memory so the check below can tell a fresh segment from a reused one.
    micplugin::Reader()->Segment()->audioSamples[5] = 1.0f;
    StopHW();
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    EXPECT_LT(fd, 0) << "the name is still there";
    if (fd >= 0) close(fd);
    StartHW();
    ASSERT_NE(micplugin::Reader(), nullptr);
    CamSharedMem::Segment* fresh = micplugin::Reader()->Segment();
    EXPECT_EQ(fresh->version, 6);
    EXPECT_EQ(fresh->audioSamples[5], 0.0f);
    // The new reader is the only one attached.
    EXPECT_EQ(fresh->attachCount, 1);
    StopHW();
}

TEST(ReaderEntries, AForeignVersionIsRefused) {
    const std::string name = UsePrivateSegment("foreign");
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(CamSharedMem::kSegmentSize)), 0);
    int32_t version = 5;
    // Puts version 5 in the segment's first four bytes before the reader attaches.
    ASSERT_EQ(pwrite(fd, &version, sizeof version, 0), ssize_t(sizeof version));
    StartHW();
    EXPECT_EQ(micplugin::Reader(), nullptr);
    Cycle c;
    FillAudioBuffer(c.data(), kFrames);
    EXPECT_TRUE(c.SilentFrom(0));
    close(fd);
    // The refused reader leaves the name behind, so the test unlinks it itself.
    shm_unlink(name.c_str());
}

}  // namespace
