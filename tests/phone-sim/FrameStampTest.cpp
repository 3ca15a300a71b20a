/*
 * Checks that a frame number written into the top band of an 8-bit luma plane reads back
 * unchanged, and that reads fail when they should. The tests cover several camera sizes, wrap at
 * 24 bits, and millisecond clock stamps whose age survives the wrap. They also check that rows
 * below the band are untouched, that noise is tolerated, and that reading works from packed YUYV.
 * Plain, too narrow and corrupted pictures must be refused. Every plane's stride is wider than its
 * width, so Write and Read must use the stride rather than assume packed rows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tools/phone-sim/FrameStamp.h"

namespace {

// One 8-bit plane with 32 bytes of padding at the end of each row. Because of the padding, stride
// never equals width, and an index like y * width + x would land on the wrong pixel.
struct Plane {
    int width;
    int height;
    int stride;
    std::vector<uint8_t> pixels;

    Plane(int w, int h, uint8_t fill = 128)
        : width(w), height(h), stride(w + 32), pixels(size_t(stride) * h, fill) {}
    uint8_t* data() { return pixels.data(); }
};

TEST(FrameStamp, RoundTripsAtEveryCameraSize) {
    const std::pair<int, int> sizes[] = {
        {64, 16}, {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    // Ends with kNumberMask, the largest number the stamp holds, as the wrap test below shows.
    const uint32_t numbers[] = {0, 1, 2, 1000, 0xABCDEF, framestamp::kNumberMask};
    for (auto [w, h] : sizes) {
        Plane p(w, h);
        for (uint32_t n : numbers) {
            framestamp::Write(p.data(), p.stride, w, h, n);
            EXPECT_EQ(framestamp::Read(p.data(), p.stride, w, h), n) << w << "x" << h;
        }
    }
}

TEST(FrameStamp, NumbersWrapAt24Bits) {
    Plane p(640, 480);
    // One past kNumberMask wraps to 0, so kNumberMask + 6 reads back as 5; only the number's low
    // bits are stored.
    framestamp::Write(p.data(), p.stride, 640, 480, framestamp::kNumberMask + 6);
    EXPECT_EQ(framestamp::Read(p.data(), p.stride, 640, 480), 5u);
}

TEST(FrameStamp, ClockStampGivesTheLatencyAcrossTheWrap) {
    constexpr uint64_t kMs = 1000000;
    // The number of distinct stamp values: a millisecond clock stamp repeats every kWrap ms.
    constexpr uint64_t kWrap = uint64_t(framestamp::kNumberMask) + 1;
    struct Case {
        uint64_t sent_ns, dequeued_ns;
        uint32_t latency_ms;
    };
    // In the third case, the send stamps kWrap - 10 and the receive wraps to 25, yet ClockAge
    // still gives 35. In the last case the receive's 999999 ns is dropped by the millisecond
    // conversion, so the answer is 30, not 31.
    const Case cases[] = {
        {1000 * kMs, 1045 * kMs, 45},
        {5000 * kMs + 400000, 5000 * kMs + 900000, 0},  // within one millisecond
        {(kWrap - 10) * kMs, (kWrap + 25) * kMs, 35},
        {(kWrap - 1) * kMs, kWrap * kMs, 1},
        {(3 * kWrap + 100) * kMs, (3 * kWrap + 130) * kMs + 999999, 30},
    };
    Plane p(640, 480);
    for (const Case& c : cases) {
        framestamp::Write(p.data(), p.stride, 640, 480, framestamp::ClockMs(c.sent_ns));
        auto stamp = framestamp::Read(p.data(), p.stride, 640, 480);
        // Read returns an optional; an empty one would make the dereference below meaningless, so
        // stop here.
        ASSERT_TRUE(stamp) << c.sent_ns;
        EXPECT_EQ(framestamp::ClockAge(*stamp, framestamp::ClockMs(c.dequeued_ns)), c.latency_ms)
            << c.sent_ns << " -> " << c.dequeued_ns;
    }
}

TEST(FrameStamp, LeavesRowsBelowTheBandAlone) {
    // A fill of 77, unlike the default 128, makes any stray write below the band visible.
    Plane p(640, 480, 77);
    framestamp::Write(p.data(), p.stride, 640, 480, 12345);
    const int band = framestamp::BandHeight(640, 480);
    ASSERT_GT(band, 0);
    // Only rows from BandHeight down are checked; the stamp may rewrite anything above them.
    for (int y = band; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(p.pixels[size_t(y) * p.stride + x], 77);
}

TEST(FrameStamp, SurvivesNoise) {
    Plane p(1280, 720);
    framestamp::Write(p.data(), p.stride, 1280, 720, 424242);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-40, 40);
    // Noise of up to ±40 is added to every byte, padding included, and clamped to 0..255.
    for (uint8_t& v : p.pixels)
        v = uint8_t(std::clamp(int(v) + noise(rng), 0, 255));
    EXPECT_EQ(framestamp::Read(p.data(), p.stride, 1280, 720), 424242u);
}

TEST(FrameStamp, RefusesPicturesWithoutAStamp) {
    Plane flat(640, 480);
    EXPECT_FALSE(framestamp::Read(flat.data(), flat.stride, 640, 480));

    // One pixel narrower than the smallest size that round-trips above: Write leaves no readable
    // stamp at 63 wide.
    Plane small(63, 480);
    framestamp::Write(small.data(), small.stride, 63, 480, 9);
    EXPECT_FALSE(framestamp::Read(small.data(), small.stride, 63, 480));
    EXPECT_FALSE(framestamp::Read(nullptr, 0, 640, 480));
}

TEST(FrameStamp, DetectsACorruptedCell) {
    Plane p(640, 480);
    framestamp::Write(p.data(), p.stride, 640, 480, 0x123456);
    // Invert the last number cell: the check cells no longer match.
    const int cellWidth = 640 / framestamp::kCells;
    // Two cells come before the number cells, so this index is the last number bit.
    const int cell = 2 + framestamp::kNumberBits - 1;
    for (int y = 0; y < framestamp::BandHeight(640, 480); ++y)
        for (int x = cell * cellWidth; x < (cell + 1) * cellWidth; ++x) {
            uint8_t& v = p.pixels[size_t(y) * p.stride + x];
            // Pushes bytes above 128 down to 16 and the rest up to 235, flipping whatever the cell
            // held.
            v = v > 128 ? 16 : 235;
        }
    EXPECT_FALSE(framestamp::Read(p.data(), p.stride, 640, 480));
}

TEST(FrameStamp, ReadsPackedYuyv) {
    Plane luma(1280, 720);
    framestamp::Write(luma.data(), luma.stride, 1280, 720, 777);
    const int stride = 1280 * 2;
    std::vector<uint8_t> yuyv(size_t(stride) * 720);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x) {
            // YUYV keeps luma in the even bytes of each row, and the odd bytes carry chroma, set
            // here to 128.
            yuyv[size_t(y) * stride + 2 * x] = luma.pixels[size_t(y) * luma.stride + x];
            yuyv[size_t(y) * stride + 2 * x + 1] = 128;
        }
    EXPECT_EQ(framestamp::ReadYuyv(yuyv.data(), stride, 1280, 720), 777u);
    // Reading the packed row as plain luma sees chroma in every other byte, so no stamp is found.
    EXPECT_FALSE(framestamp::Read(yuyv.data(), stride, 1280, 720));
}

}  // namespace
