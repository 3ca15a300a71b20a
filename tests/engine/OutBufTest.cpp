/*
 * Unit tests for COutBuf, a pool of two AVFrame slots between a producer that fills frames and a
 * consumer that delivers them. A producer takes a frame with GetEmptyBuffer and hands it back with
 * ReturnFilledBuffer and a time; GetFilledBuffer yields the filled frames with the older time
 * first. When both slots are filled, GetEmptyBuffer waits up to the pool's grace period for
 * delivery to free one, then gives up the older picture. Interrupt ends that wait and skips it
 * until Resume.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "app/engine/COutBuf.h"

namespace {

// Leaves slot 0 filled with t0 and slot 1 with t1.
void FillBoth(COutBuf& pool, float t0, float t1, AVFrame*& f0, AVFrame*& f1) {
    // Assumes a fresh pool with both slots empty. The ASSERT_NE ends only this helper, not the
    // calling test.
    f0 = pool.GetEmptyBuffer();
    f1 = pool.GetEmptyBuffer();
    ASSERT_NE(f0, f1);
    pool.ReturnFilledBuffer(f0, t0);
    pool.ReturnFilledBuffer(f1, t1);
}

TEST(COutBuf, FreshPoolHandsOutSlotZeroAndHasNothingFilled) {
    COutBuf pool;
    float t = -1;
    EXPECT_EQ(pool.GetFilledBuffer(&t), nullptr);
    AVFrame* f0 = pool.GetEmptyBuffer();
    ASSERT_NE(f0, nullptr);
    pool.ReturnEmptyBuffer(f0);
    EXPECT_EQ(pool.GetEmptyBuffer(), f0);
}

TEST(COutBuf, OlderPictureIsDeliveredFirst) {
    struct Case {
        float t0, t1;
        bool slot1First;
    };
    // Slot 0 goes first only when t0 < t1 strictly: equal times and a NaN on either side all hand
    // out slot 1 first.
    const Case cases[] = {{2.0f, 1.0f, true},
                          {1.0f, 2.0f, false},
                          {3.0f, 3.0f, true},
                          {NAN, 1.0f, true},
                          {1.0f, NAN, true}};
    for (const Case& c : cases) {
        COutBuf pool;
        AVFrame *f0, *f1;
        FillBoth(pool, c.t0, c.t1, f0, f1);
        float t = 0;
        AVFrame* first = pool.GetFilledBuffer(&t);
        EXPECT_EQ(first, c.slot1First ? f1 : f0) << c.t0 << " " << c.t1;
        // A null time pointer is accepted when the caller has no use for the time.
        AVFrame* second = pool.GetFilledBuffer(nullptr);
        EXPECT_EQ(second, c.slot1First ? f0 : f1);
        EXPECT_EQ(pool.GetFilledBuffer(nullptr), nullptr);
    }
}

TEST(COutBuf, FilledTimeIsReported) {
    COutBuf pool;
    AVFrame *f0, *f1;
    FillBoth(pool, 2.0f, 1.0f, f0, f1);
    float t = 0;
    pool.GetFilledBuffer(&t);
    EXPECT_EQ(t, 1.0f);
    pool.GetFilledBuffer(&t);
    EXPECT_EQ(t, 2.0f);
}

TEST(COutBuf, BothFilledAndNobodyDeliveringGivesOlderSlotAfterGracePeriod) {
    COutBuf pool(std::chrono::milliseconds(5));
    AVFrame *f0, *f1;
    FillBoth(pool, 5.0f, 4.0f, f0, f1);
    // After the 5 ms grace with nobody delivering, the slot holding the older time 4.0 is
    // reclaimed and handed out as empty.
    EXPECT_EQ(pool.GetEmptyBuffer(), f1);
    float t = 0;
    EXPECT_EQ(pool.GetFilledBuffer(&t), f0);  // the newer picture survived
    EXPECT_EQ(t, 5.0f);
}

// With a grace period far longer than the test may run, only the event can end the wait.
constexpr std::chrono::hours kEndless{1};

TEST(COutBuf, WaitEndsAsSoonAsDeliveryFreesASlot) {
    COutBuf pool(kEndless);
    AVFrame *f0, *f1;
    FillBoth(pool, 5.0f, 4.0f, f0, f1);
    // Delivery frees the older slot, which is the only thing that can end the hour-long wait.
    std::thread delivery([&] {
        float t = 0;
        AVFrame* older = pool.GetFilledBuffer(&t);
        pool.ReturnEmptyBuffer(older);
    });
    EXPECT_EQ(pool.GetEmptyBuffer(), f1);
    delivery.join();
    float t = 0;
    EXPECT_EQ(pool.GetFilledBuffer(&t), f0);
    EXPECT_EQ(t, 5.0f);
}

TEST(COutBuf, InterruptEndsTheWaitUntilResumed) {
    COutBuf pool(kEndless);
    AVFrame *f0, *f1;
    FillBoth(pool, 5.0f, 4.0f, f0, f1);
    EXPECT_FALSE(pool.Interrupted());
    std::thread stopper([&] { pool.Interrupt(); });
    // The interrupt arrives from another thread while GetEmptyBuffer is blocked, and the call
    // returns the older slot.
    EXPECT_EQ(pool.GetEmptyBuffer(), f1);  // the older picture is given up
    stopper.join();
    EXPECT_TRUE(pool.Interrupted());
    pool.ReturnFilledBuffer(f1, 6.0f);
    // f0 (5.0) is now older than f1 (6.0), and the pool is still interrupted, so it is reclaimed
    // without waiting.
    EXPECT_EQ(pool.GetEmptyBuffer(), f0);  // still interrupted: no wait at all
    pool.Resume();
    EXPECT_FALSE(pool.Interrupted());
}

TEST(COutBuf, FrameInUseIsNeverHandedOutAgain) {
    COutBuf pool;
    AVFrame* f0 = pool.GetEmptyBuffer();
    AVFrame* f1 = pool.GetEmptyBuffer();
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(pool.GetEmptyBuffer(), nullptr);  // both being worked on
    pool.ReturnFilledBuffer(f0, 1.0f);
    // The only other slot is still being worked on, so the filled f0 is given up and handed out
    // empty again.
    EXPECT_EQ(pool.GetEmptyBuffer(), f0);
}

TEST(COutBuf, UnknownFramesChangeNothing) {
    COutBuf pool;
    // Null and frames the pool did not hand out are ignored by both return calls. The test keeps
    // ownership of the stranger and frees it.
    AVFrame* stranger = av_frame_alloc();
    AVFrame* f0 = pool.GetEmptyBuffer();
    pool.ReturnFilledBuffer(f0, 1.0f);
    pool.ReturnEmptyBuffer(stranger);
    pool.ReturnEmptyBuffer(nullptr);
    pool.ReturnFilledBuffer(stranger, 9.0f);
    float t = 0;
    EXPECT_EQ(pool.GetFilledBuffer(&t), f0);
    EXPECT_EQ(t, 1.0f);
    EXPECT_EQ(pool.GetFilledBuffer(&t), nullptr);
    av_frame_free(&stranger);
}

}  // namespace
