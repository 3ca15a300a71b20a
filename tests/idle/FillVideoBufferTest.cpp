/*
 * Drives CSharedMem::FillVideoBuffer through the segment the reader attaches to, with the test
 * playing the application: it sets the running, phone and blank flags and publishes pictures into
 * the two slots. The tests fix which source fills the buffer. The black pattern appears when video
 * is blanked without a phone or the format cannot be drawn, and the idle picture when no phone is
 * connected or the application is not running. Otherwise the older full slot is copied and then
 * emptied. Buffer bounds, a wait of at least 100 ms with no picture, ordering under a concurrent
 * writer and waking for a late picture are covered too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "IdleTestKit.h"
#include "shared/CSharedMem.h"
#include "shared/IdlePicture.h"
#include "tests/shared/SegmentTestEnv.h"
#include "tests/support/ThreadState.h"

using namespace CamSharedMem;
using namespace idletest;

namespace {

class FillVideoBufferTest : public segtest::SegmentTest {
protected:
    void SetUp() override {
        segtest::SegmentTest::SetUp();
        reader = std::make_unique<CSharedMem>(0);
        ASSERT_TRUE(reader->Initialize());
        seg = reader->GetSegment();
    }
    void TearDown() override {
        reader.reset();
        segtest::SegmentTest::TearDown();
    }
    void Flags(bool app, bool phone, bool blank) {
        StoreFlag(seg->appRunning, app);
        StoreFlag(seg->mobileConnected, phone);
        StoreFlag(seg->blankVideo, blank);
    }
    // What the application does with a picture: data, size, timestamp, then the state.
    void Publish(int slot, uint8_t fill, uint32_t size, float timestamp) {
        Picture& p = seg->pictures[slot];
        std::memset(p.data, fill, size);
        p.size = size;
        p.timestamp = timestamp;
        // The state is stored last, so the reader never sees a full slot whose data, size or
        // timestamp are still being written.
        StoreState(p, kSlotFull);
    }
    std::unique_ptr<CSharedMem> reader;
    Segment* seg = nullptr;
};

// Sentinel timestamp: a value still equal to it after a call means the call wrote none.
const float kUntouched = -7.0f;

}  // namespace

TEST_F(FillVideoBufferTest, BlankVideoWithoutPhoneIsBlack) {
    for (bool app : {true, false}) {
        Flags(app, false, true);
        Publish(0, 0x55, 100, 1.0f);  // a waiting picture is not taken
        std::vector<uint8_t> buf(1001, 0xAB);
        float ts = kUntouched;
        EXPECT_TRUE(reader->FillVideoBuffer(buf.data(), 1001, &ts));
        // A pixel is two bytes, 0x00 then 0x7F. Of 1001 bytes only the first 1000 form whole
        // pixels, so the last byte stays 0xAB.
        for (size_t i = 0; i < 1000; ++i)
            ASSERT_EQ(buf[i], i % 2 ? 0x7F : 0x00) << i;
        EXPECT_EQ(buf[1000], 0xAB);
        EXPECT_EQ(ts, kUntouched);
        EXPECT_EQ(LoadState(seg->pictures[0]), kSlotFull);
        uint8_t one = 0xAB;
        // One byte is less than a pixel, so nothing is written, and a null timestamp pointer is
        // accepted.
        EXPECT_TRUE(reader->FillVideoBuffer(&one, 1, nullptr));
        EXPECT_EQ(one, 0xAB);
    }
}

TEST_F(FillVideoBufferTest, BlankVideoWithPhoneStillDeliversPictures) {
    Flags(true, true, true);
    Publish(0, 0x42, 64, 3.5f);
    std::vector<uint8_t> buf(64);
    float ts = kUntouched;
    EXPECT_TRUE(reader->FillVideoBuffer(buf.data(), 64, &ts));
    EXPECT_EQ(buf, std::vector<uint8_t>(64, 0x42));
    EXPECT_EQ(ts, 3.5f);
    // Delivering a picture empties its slot for the application to refill.
    EXPECT_EQ(LoadState(seg->pictures[0]), kSlotEmpty);
}

TEST_F(FillVideoBufferTest, IdlePictureAtEachFormat) {
    int animW = 0, animH = 0;
    ASSERT_EQ(LazyCatFrames(animW, animH).size(), 17u);
    for (auto [w, h] : {std::pair{640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}}) {
        reader->SetCurrentVideoFormat(w, h);
        for (bool app : {true, false}) {
            // No phone; or a phone flag left behind by an application that is gone.
            Flags(app, !app, false);
            Publish(0, 0x55, 100, 1.0f);
            std::vector<uint8_t> buf(size_t(w) * h * 2, 0xAB);
            float ts = kUntouched;
            ASSERT_TRUE(reader->FillVideoBuffer(buf.data(), unsigned(buf.size()), &ts));
            EXPECT_EQ(ts, kUntouched);
            // The idle picture leaves the waiting picture in place, and the slot is reset here by
            // hand.
            EXPECT_EQ(LoadState(seg->pictures[0]), kSlotFull);
            StoreState(seg->pictures[0], kSlotEmpty);

            View p{w, h, buf.data()};
            IdlePicture::Layout l = IdlePicture::LayoutFor(w, h, animW, animH);
            Rect anim{l.animX, l.animY, l.animX + l.animWidth, l.animY + l.animHeight};
            // The title edges are fractional and int() truncates, so one pixel is added on the
            // right and bottom to cover the partly inked column and row.
            Rect title{int(l.titleX), int(l.titleY), int(l.titleX + l.titleWidth) + 1,
                       int(l.titleY + l.titleHeight) + 1};
            Rect text{0, l.textY, w, l.textY + l.textHeight};
            // More than an eighth of the animation area must be lit, and nothing outside the three
            // areas.
            EXPECT_GT(p.LitIn(anim), l.animWidth * l.animHeight / 8) << w;
            EXPECT_GT(p.LitIn(title), 20) << w;
            EXPECT_GT(p.LitIn(text), 40) << w;
            EXPECT_EQ(p.LitOutside(anim, title, text), 0) << w;

            // The text is the one for this application state.
            std::vector<uint8_t> expect(buf.size());
            ASSERT_TRUE(IdlePicture::DrawStatic(w, h, app, expect.data(), expect.size()));
            // The text band starts textY rows of w two-byte pixels in and must match DrawStatic
            // byte for byte for the same application state.
            size_t row = size_t(l.textY) * w * 2;
            EXPECT_EQ(0,
                      memcmp(buf.data() + row, expect.data() + row, size_t(l.textHeight) * w * 2));
        }
    }
}

TEST_F(FillVideoBufferTest, IdlePictureNeverWritesPastLen) {
    Flags(true, false, false);
    reader->SetCurrentVideoFormat(1280, 720);
    const size_t full = 1280 * 720 * 2;
    // Lengths run from zero to one pixel short of a full picture. The 512 guard bytes after each
    // length must stay 0xAB.
    for (size_t len : {size_t(0), size_t(1), size_t(777), full / 2, full - 2}) {
        std::vector<uint8_t> buf(len + 512, 0xAB);
        EXPECT_TRUE(reader->FillVideoBuffer(buf.data(), unsigned(len), nullptr));
        for (size_t i = len; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xAB) << len;
    }
    // A null buffer is accepted and still reported as success.
    EXPECT_TRUE(reader->FillVideoBuffer(nullptr, 100, nullptr));
}

TEST_F(FillVideoBufferTest, UndrawableFormatGivesBlack) {
    Flags(true, false, false);
    for (auto [w, h] : {std::pair{0, 0}, {641, 480}, {-1280, 720}, {8000, 8000}, {1280, -720}}) {
        // Written straight into the segment: a zero size, an odd width, negative sizes and an
        // oversized screen all give the black pattern over the whole buffer.
        seg->currentFormat.width = w;
        seg->currentFormat.height = h;
        std::vector<uint8_t> buf(4000, 0xAB);
        EXPECT_TRUE(reader->FillVideoBuffer(buf.data(), 4000, nullptr));
        for (size_t i = 0; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], i % 2 ? 0x7F : 0x00) << w;
    }
}

TEST_F(FillVideoBufferTest, OlderPictureFirst) {
    Flags(true, true, false);
    struct Case {
        float ts0, ts1;
        int first;
    } cases[] = {{5.0f, 4.0f, 1}, {4.0f, 5.0f, 0}, {5.0f, 5.0f, 0}};
    for (const Case& c : cases) {
        Publish(0, 0x10, 32, c.ts0);
        Publish(1, 0x11, 32, c.ts1);
        std::vector<uint8_t> buf(32);
        float ts = kUntouched;
        ASSERT_TRUE(reader->FillVideoBuffer(buf.data(), 32, &ts));
        EXPECT_EQ(buf[0], 0x10 + c.first);
        EXPECT_EQ(ts, c.first ? c.ts1 : c.ts0);
        EXPECT_EQ(LoadState(seg->pictures[c.first]), kSlotEmpty);
        EXPECT_EQ(LoadState(seg->pictures[1 - c.first]), kSlotFull);
        ASSERT_TRUE(reader->FillVideoBuffer(buf.data(), 32, &ts));
        EXPECT_EQ(buf[0], 0x10 + 1 - c.first);
        EXPECT_EQ(LoadState(seg->pictures[1 - c.first]), kSlotEmpty);
    }
}

TEST_F(FillVideoBufferTest, ShortBufferTakesAPrefixAndEmptiesTheSlot) {
    Flags(true, true, false);
    Publish(1, 0x33, 1000, 2.0f);
    std::vector<uint8_t> buf(200, 0xAB);
    EXPECT_TRUE(reader->FillVideoBuffer(buf.data(), 100, nullptr));
    for (size_t i = 0; i < 200; ++i)
        ASSERT_EQ(buf[i], i < 100 ? 0x33 : 0xAB) << i;
    EXPECT_EQ(LoadState(seg->pictures[1]), kSlotEmpty);
    // A size beyond the data area is bounded by it.
    Publish(0, 0x34, 16, 2.0f);
    seg->pictures[0].size = 0xFFFFFFFFu;
    std::vector<uint8_t> big(kPictureDataSize + 64, 0xAB);
    EXPECT_TRUE(reader->FillVideoBuffer(big.data(), unsigned(big.size()), nullptr));
    // With size 0xFFFFFFFF the copy stops at kPictureDataSize, so the byte just past the data area
    // stays 0xAB.
    EXPECT_EQ(big[kPictureDataSize], 0xAB);
}

TEST_F(FillVideoBufferTest, NoPictureTimesOutAfterAbout100ms) {
    Flags(true, true, false);
    std::vector<uint8_t> buf(16, 0xAB);
    float ts = kUntouched;
    auto start = std::chrono::steady_clock::now();
    // No slot is full, so the call returns false after at least 100 ms and leaves buffer and
    // timestamp untouched.
    EXPECT_FALSE(reader->FillVideoBuffer(buf.data(), 16, &ts));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    std::printf("waited %.1f ms\n", std::chrono::duration<double, std::milli>(waited).count());
    EXPECT_EQ(buf, std::vector<uint8_t>(16, 0xAB));
    EXPECT_EQ(ts, kUntouched);
}

TEST_F(FillVideoBufferTest, PicturesFromAWriterThreadArriveInOrder) {
    Flags(true, true, false);
    constexpr int kCount = 200;
    // Lets the writer leave if the reader gives up at the deadline; otherwise join would wait on a
    // writer that never finds an empty slot.
    std::atomic<bool> stop{false};
    // The writer fills whichever slot is empty, as the application does, at irregular pace.
    std::thread writer([&] {
        for (int n = 1; n <= kCount && !stop;) {
            int slot = LoadState(seg->pictures[0]) == kSlotEmpty   ? 0
                       : LoadState(seg->pictures[1]) == kSlotEmpty ? 1
                                                                   : -1;
            // Sleeps when both slots are full and before every seventh picture, which makes the
            // pace irregular.
            if (slot < 0 || n % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
            if (slot < 0) continue;
            Picture& p = seg->pictures[slot];
            std::memcpy(p.data, &n, sizeof n);
            p.size = sizeof n;
            p.timestamp = float(n);
            StoreState(p, kSlotFull);
            ++n;
        }
    });
    std::vector<int> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < size_t(kCount) && std::chrono::steady_clock::now() < deadline) {
        int value = 0;
        float ts = kUntouched;
        // A false return is a timeout with no picture, and the loop tries again until the 20 s
        // deadline.
        if (!reader->FillVideoBuffer(reinterpret_cast<unsigned char*>(&value), sizeof value, &ts))
            continue;
        // Each picture's timestamp is its own number, so the two must match.
        EXPECT_EQ(ts, float(value));
        got.push_back(value);
    }
    stop = true;
    writer.join();
    ASSERT_EQ(got.size(), size_t(kCount));
    // Two slots in flight: a picture may overtake at most its neighbour, and none is lost.
    std::vector<int> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    // Sorted, the values must be exactly 1 to 200, so none is lost or repeated.
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(sorted[i], i + 1);
    for (int i = 1; i < kCount; ++i)
        EXPECT_GT(got[i], got[i - 1] - 2) << i;
}

TEST_F(FillVideoBufferTest, WaitsForALatePicture) {
    Flags(true, true, false);
    std::vector<uint8_t> buf(8);
    float ts = kUntouched;
    std::atomic<pid_t> tid{0};
    bool ok = false;
    std::thread waiter([&] {
        // The thread id lets the main thread check that the reader is blocked.
        tid = gettid();
        ok = reader->FillVideoBuffer(buf.data(), 8, &ts);
    });
    while (tid == 0)
        std::this_thread::yield();
    // Published only once the reader waits for it.
    EXPECT_TRUE(tovra::test::WaitUntilAsleep(tid));
    // Publishing after the reader sleeps tests a reader woken by a new picture, not one that finds
    // it already there.
    Publish(1, 0x77, 8, 9.0f);
    waiter.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(ts, 9.0f);
    // The last byte shows the whole 8-byte picture arrived.
    EXPECT_EQ(buf[7], 0x77);
}
