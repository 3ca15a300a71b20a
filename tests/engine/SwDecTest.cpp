/*
 * Drives the software decoder the way the connection and frame delivery do. Packets go in through
 * AddPacket with a time. Each packet leads to one SwDecReady callback on the decoder thread, and
 * Collector takes the picture, if any, out of the pool there. Reports are read and cleared through
 * TakeError. One encoded stream of twelve 320x240 packets is shared by every test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "H264Fixture.h"
#include "TestEnv.h"
#include "app/engine/COutBuf.h"
#include "app/engine/CSwDec.h"

namespace {

using namespace std::chrono_literals;
using enginetest::TakeError;

// Plays frame delivery: takes every decoded picture out of the pool. Can hold the decoder
// thread inside the callback to make packets pile up.
class Collector : public MSwDecCallBack {
public:
    explicit Collector(COutBuf& pool) : pool_(pool) {}

    // Counts every call, including those with no picture. It returns each buffer at once so the
    // pool never runs dry.
    void SwDecReady() override {
        std::unique_lock lock(mutex_);
        ++calls_;
        float t = 0;
        if (AVFrame* f = pool_.GetFilledBuffer(&t)) {
            pictures_.push_back({f->width, f->height, t});
            pool_.ReturnEmptyBuffer(f);
        }
        // Waiters are woken before the hold starts. The wait releases the mutex, so Release can
        // still get it while the decoder thread sits here.
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
    }

    void Hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // Returns false after 10 s instead of hanging, so the ASSERT fails.
    bool WaitCalls(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return calls_ >= n; });
    }

    struct Picture {
        int width, height;
        float time;
    };
    int Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Picture> Pictures() {
        std::lock_guard lock(mutex_);
        return pictures_;
    }

private:
    COutBuf& pool_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    int calls_ = 0;
    std::vector<Picture> pictures_;
};

class SwDecTest : public ::testing::Test {
protected:
    // Encoded once for the whole suite. Index 6 is used by the tests as the second key frame.
    static void SetUpTestSuite() { stream_ = enginetest::EncodeTestStream(320, 240, 12, 6); }
    // Clears reports left by earlier tests, so each test sees only its own.
    void SetUp() override { TakeError(); }

    void Add(CSwDec& dec, size_t index, float time) {
        const auto& au = stream_.packets.at(index);
        dec.AddPacket(au.data(), au.size(), time);
    }

    static enginetest::EncodedStream stream_;
    // pool_ is declared before collector_, so it is constructed first and the reference that
    // collector_ binds to it is valid.
    COutBuf pool_;
    Collector collector_{pool_};
};
enginetest::EncodedStream SwDecTest::stream_;

TEST_F(SwDecTest, EveryPacketGivesItsOwnPictureWithItsTime) {
    ASSERT_EQ(stream_.packets.size(), 12u);
    {
        // The decoder's scope ends before the results are checked, so its destruction has finished
        // by then.
        CSwDec dec(pool_, &collector_);
        for (size_t i = 0; i < stream_.packets.size(); ++i) {
            Add(dec, i, 0.5f + float(i));
            ASSERT_TRUE(collector_.WaitCalls(int(i) + 1));  // no reordering: one in, one out
        }
    }
    const auto pictures = collector_.Pictures();
    ASSERT_EQ(pictures.size(), 12u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].width, 320);
        EXPECT_EQ(pictures[i].height, 240);
        // Exact float comparison holds because the time is passed through unchanged.
        EXPECT_EQ(pictures[i].time, 0.5f + float(i));
    }
    EXPECT_EQ(TakeError(), "");
}

TEST_F(SwDecTest, BurstFromAnotherThreadIsDecodedWithoutStalling) {
    {
        CSwDec dec(pool_, &collector_);
        std::thread connection([&] {
            for (size_t i = 0; i < stream_.packets.size(); ++i)
                Add(dec, i, float(i));
        });
        // All twelve packets are queued before any wait, which tests a burst rather than paced
        // input.
        connection.join();
        ASSERT_TRUE(collector_.WaitCalls(int(stream_.packets.size())));
    }
    EXPECT_EQ(collector_.Pictures().size(), stream_.packets.size());
    // The last picture carrying time 11 shows that order is kept.
    EXPECT_EQ(collector_.Pictures().back().time, float(stream_.packets.size() - 1));
}

TEST_F(SwDecTest, GarbageGivesNoPictureAndNoReportThenKeyFrameDecodes) {
    std::vector<uint8_t> garbage(5000);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = uint8_t(i * 131 + 7);
    garbage[0] = 0, garbage[1] = 0, garbage[2] = 1, garbage[3] = 0x65;  // a slice with no SPS
    {
        CSwDec dec(pool_, &collector_);
        dec.AddPacket(garbage.data(), garbage.size(), 1.0f);
        // The bad packet still triggers a callback, but it fills no picture.
        ASSERT_TRUE(collector_.WaitCalls(1));
        EXPECT_TRUE(collector_.Pictures().empty());
        Add(dec, 6, 2.0f);  // second key frame, with its parameter sets
        ASSERT_TRUE(collector_.WaitCalls(2));
    }
    const auto pictures = collector_.Pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].time, 2.0f);
    EXPECT_EQ(collector_.Calls(), 2);
    EXPECT_EQ(TakeError(), "");
}

TEST_F(SwDecTest, FullRingDropsPacketWithReport) {
    std::vector<uint8_t> big(1200000, 0);
    CSwDec dec(pool_, &collector_);
    // Holding the decoder thread in its callback keeps queued packets from being consumed. The
    // test expects the ring to take one 1,200,000-byte packet but not a second.
    collector_.Hold();
    Add(dec, 0, 1.0f);
    ASSERT_TRUE(collector_.WaitCalls(1));  // decoder thread now sits in the callback
    dec.AddPacket(big.data(), big.size(), 2.0f);
    EXPECT_EQ(TakeError(), "");
    dec.AddPacket(big.data(), big.size(), 3.0f);
    EXPECT_EQ(TakeError(), "q:sd:86");
    collector_.Release();
    Add(dec, 1, 4.0f);  // decoded in order: once it is done, so is everything before it
    ASSERT_TRUE(collector_.WaitCalls(3));
    EXPECT_EQ(collector_.Calls(), 3);  // the dropped packet never reached the decoder
}

TEST_F(SwDecTest, DestructionDecodesQueuedPacketsFirst) {
    // Held in a unique_ptr so that destruction can run on another thread while the callback
    // blocks.
    auto dec = std::make_unique<CSwDec>(pool_, &collector_);
    collector_.Hold();
    Add(*dec, 0, 1.0f);
    ASSERT_TRUE(collector_.WaitCalls(1));
    for (size_t i = 1; i <= 3; ++i)
        Add(*dec, i, 1.0f + float(i));
    std::thread destroyer([&] { dec.reset(); });
    // Destruction has begun once it tells the pool to stop waiting.
    for (int i = 0; i < 10000 && !pool_.Interrupted(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pool_.Interrupted());
    collector_.Release();
    destroyer.join();
    // Packets 1 to 3 were queued before destruction began and are still decoded: 1 + 3 calls.
    EXPECT_EQ(collector_.Calls(), 4);
    const auto pictures = collector_.Pictures();
    ASSERT_EQ(pictures.size(), 4u);
    EXPECT_EQ(pictures.back().time, 4.0f);
}

TEST_F(SwDecTest, EmptyPacketsAreIgnored) {
    {
        CSwDec dec(pool_, &collector_);
        // A null pointer and a zero length each produce no callback, so only the third call
        // counts.
        dec.AddPacket(nullptr, 10, 1.0f);
        dec.AddPacket(stream_.packets[0].data(), 0, 1.0f);
        Add(dec, 0, 3.0f);
        ASSERT_TRUE(collector_.WaitCalls(1));
    }
    EXPECT_EQ(collector_.Calls(), 1);
}

// A sanitizer's allocator keeps freed memory and adds its own: resident sizes only bound there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
// __has_feature covers compilers that do not define the __SANITIZE_ macros.
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Resident and peak resident memory of this process, in MB.
size_t StatusMb(const char* field) {
    // Finds the line beginning with "field:". stoul skips the spaces and stops at " kB", so
    // "VmRSS:   204800 kB" gives 200. The result is 0 when the field is absent.
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size())) / 1024;
    return 0;
}

void ResetPeakMemory() {
    // Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
}

TEST_F(SwDecTest, StreamLargerThanWePublishIsRefusedOnceWithBoundedMemory) {
    const auto huge = enginetest::WithAnnouncedSize(stream_.packets[0], 16000, 16000);
    // Rewriting to the stream's own size must return the packet unchanged, which shows the rewrite
    // alters only the size.
    ASSERT_EQ(enginetest::WithAnnouncedSize(stream_.packets[0], 320, 240), stream_.packets[0]);
    CSwDec dec(pool_, &collector_);
    // One normal decode first, so the baseline already includes the decoder's usual state.
    Add(dec, 0, 0.0f);
    ASSERT_TRUE(collector_.WaitCalls(1));
    ResetPeakMemory();
    const size_t before = StatusMb("VmRSS");
    for (int i = 1; i <= 4; ++i) {  // the same parameter set again and again
        dec.AddPacket(huge.data(), huge.size(), float(i));
        ASSERT_TRUE(collector_.WaitCalls(i + 1));
        // Only the first refusal is reported; repeats of the same parameter set stay silent.
        EXPECT_EQ(TakeError(), i == 1 ? "q:sd:170" : "") << i;
    }
    const size_t peak = StatusMb("VmHWM");
    // Without the limit the decoder took over a gigabyte here (several under a sanitizer).
    EXPECT_LT(peak, before + (kSanitized ? 1000 : 300))
        << "peak " << peak << " MB from " << before << " MB";
    if (!kSanitized) {
        EXPECT_LT(StatusMb("VmRSS"), before + 64);  // the tables were given back
    }
    Add(dec, 6, 5.0f);  // the phone's normal stream again, from its next key frame
    // Six calls: 1 normal, 4 refused, 1 after recovery. Only the first and the last give pictures.
    ASSERT_TRUE(collector_.WaitCalls(6));
    const auto pictures = collector_.Pictures();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[1].width, 320);
    EXPECT_EQ(pictures[1].time, 5.0f);
    EXPECT_EQ(TakeError(), "");
}

TEST_F(SwDecTest, LargestPublishedSizeIsAccepted) {
    // Both sizes are multiples of 16, so the announced size decodes back exactly.
    const auto uhd = enginetest::WithAnnouncedSize(stream_.packets[0], 3840, 2160);
    {
        CSwDec dec(pool_, &collector_);
        dec.AddPacket(uhd.data(), uhd.size(), 1.0f);
        ASSERT_TRUE(collector_.WaitCalls(1));
    }
    const auto pictures = collector_.Pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 3840);
    EXPECT_EQ(pictures[0].height, 2160);
    EXPECT_EQ(TakeError(), "");
}

}  // namespace
