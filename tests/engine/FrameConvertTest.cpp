/*
 * Checks the picture path from decoded frames into camera formats. LayoutPicture validates a size
 * and pixel code and maps a caller's buffer, and ConvertFrame scales any frame into that layout
 * through a Converter that caches its scaling context. PreviewBuffer renders small previews that
 * are handed out one at a time. Synthetic 4:2:0 frames with known luma give exact expected bytes,
 * and one test runs encoded packets through CSwDec and a COutBuf pool and compares the result with
 * an independent reference decode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <ffptr/FfmpegPtr.h>
#include "H264Fixture.h"
#include "app/engine/COutBuf.h"
#include "app/engine/CSwDec.h"
#include "app/engine/FrameConvert.h"
#include "app/engine/PreviewBuffer.h"
#include "shared/CamSharedMem.h"

namespace {

using CamSharedMem::kPixelBGR;
using CamSharedMem::kPixelYUV420;
using CamSharedMem::kPixelYUYV;
using frameconv::LayoutPicture;
using frameconv::LayoutResult;
using frameconv::PictureLayout;

// A 4:2:0 frame whose luma rows are `topLuma` on row 0 and `restLuma` below, chroma neutral.
ffptr::Frame MakeFrame(int width, int height, uint8_t topLuma = 235, uint8_t restLuma = 16) {
    ffptr::Frame f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    // Luma 235 and 16 are video-range white and black, and chroma 128 keeps every pixel grey, so
    // converted bytes can be judged by luma alone.
    for (int y = 0; y < height; ++y)
        std::memset(f->data[0] + y * f->linesize[0], y == 0 ? topLuma : restLuma, width);
    for (int p = 1; p <= 2; ++p)
        for (int y = 0; y < height / 2; ++y)
            std::memset(f->data[p] + y * f->linesize[p], 128, width / 2);
    return f;
}

// Converts every decoded picture into its own picture buffer, as delivery into the segment does.
class ConvertingSink : public MSwDecCallBack {
public:
    ConvertingSink(COutBuf& pool, int width, int height, int code)
        : pool_(pool), width_(width), height_(height), code_(code) {}
    // Every path after a successful GetFilledBuffer hands the frame back to the pool, including a
    // failed layout or conversion.
    void SwDecReady() override {
        float t;
        AVFrame* f = pool_.GetFilledBuffer(&t);
        if (!f) return;
        // Three bytes per pixel covers the largest layout, BGR. After conversion the vector is cut
        // to layout.size, for example 1843200 for 1280 x 720 YUYV.
        std::vector<uint8_t> data(size_t(width_) * height_ * 3, 0);
        PictureLayout layout;
        if (LayoutPicture(width_, height_, code_, data.data(), data.size(), layout) ==
                LayoutResult::kOk &&
            frameconv::ConvertFrame(f, layout, converter_)) {
            data.resize(layout.size);
            std::lock_guard lock(mutex_);
            pictures.push_back(std::move(data));
        }
        pool_.ReturnEmptyBuffer(f);
    }
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> pictures;

private:
    COutBuf& pool_;
    int width_, height_, code_;
    frameconv::Converter converter_;
};

std::vector<std::vector<uint8_t>> DecodeAndConvert(const enginetest::EncodedStream& s, int width,
                                                   int height, int code) {
    COutBuf pool;
    ConvertingSink sink(pool, width, height, code);
    {
        CSwDec dec(pool, &sink);
        for (size_t i = 0; i < s.packets.size(); ++i) {
            dec.AddPacket(s.packets[i].data(), s.packets[i].size(), float(i));
            // one at a time, so that no picture is overwritten in the pool
            for (int n = 0; n < 2000; ++n) {
                {
                    std::lock_guard lock(sink.mutex_);
                    // A picture count above i means packet i has been converted. On timeout the
                    // loop moves on, and the test's size check reports the loss.
                    if (sink.pictures.size() > i) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    return std::move(sink.pictures);
}

TEST(FrameConvert, DecodedHdStreamIntoYuyvMatchesIndependentConversion) {
    const auto stream = enginetest::EncodeTestStream(1280, 720, 4, 30);
    const auto reference = enginetest::DecodeReference(stream);
    const auto pictures = DecodeAndConvert(stream, 1280, 720, kPixelYUYV);
    ASSERT_EQ(reference.size(), 4u);
    ASSERT_EQ(pictures.size(), 4u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        // That is 1280 x 720 x 2 bytes of YUYV, which must equal ToYuyv of the reference decode
        // byte for byte.
        ASSERT_EQ(pictures[i].size(), 1843200u);
        EXPECT_TRUE(pictures[i] == enginetest::ToYuyv(reference[i])) << "picture " << i;
    }
}

// A 4:2:0 frame whose top half has luma `top` and bottom half `bottom`, chroma neutral.
ffptr::Frame MakeHalvesFrame(int width, int height, uint8_t top, uint8_t bottom) {
    // Both luma fills start as top, and then the bottom half is overwritten; with an odd height
    // the middle row goes to the bottom.
    auto f = MakeFrame(width, height, top, top);
    for (int y = height / 2; y < height; ++y)
        std::memset(f->data[0] + y * f->linesize[0], bottom, width);
    return f;
}

// Brightness of the pixel at (x, y), top-down, in a laid-out picture of any code.
int LumaAt(const PictureLayout& l, int x, int y) {
    const uint8_t* row = l.planes[0] + ptrdiff_t(y) * l.strides[0];
    // YUYV stores Y U Y V, so pixel x's luma is at byte 2x. In every other case planes[0] is the
    // 4:2:0 luma plane.
    if (l.format == AV_PIX_FMT_YUYV422) return row[2 * x];
    if (l.format == AV_PIX_FMT_BGR24) return row[3 * x + 1];  // green follows luma closely
    return row[x];
}

TEST(FrameConvert, OtherSizesAreScaledIntoTheFormat) {
    struct Case {
        int srcW, srcH;
        int32_t dstW, dstH, code;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720, kPixelYUYV},
        {640, 480, 1280, 720, kPixelYUYV},  // another shape: stretched
        {1920, 1080, 3840, 2160, kPixelYUYV},
        {3840, 2160, 1280, 720, kPixelYUV420},
        {1280, 720, 640, 480, kPixelBGR},
        {1280, 720, 640, -480, kPixelBGR},
    };
    frameconv::Converter converter;
    for (const Case& c : cases) {
        auto frame = MakeHalvesFrame(c.srcW, c.srcH, 200, 50);
        // A negative height selects the other BGR row order, so the buffer and the sample rows use
        // its magnitude. The 16 extra bytes must still be zero after conversion.
        const int h = c.dstH < 0 ? -c.dstH : c.dstH;
        std::vector<uint8_t> data(size_t(c.dstW) * h * 3 + 16, 0);
        PictureLayout layout;
        ASSERT_EQ(LayoutPicture(c.dstW, c.dstH, c.code, data.data(), data.size(), layout),
                  LayoutResult::kOk);
        EXPECT_TRUE(frameconv::ConvertFrame(frame.get(), layout, converter));
        const std::string what = std::to_string(c.srcW) + "x" + std::to_string(c.srcH) + " to " +
                                 std::to_string(c.dstW) + "x" + std::to_string(c.dstH);
        // Samples are taken inside each half and at the right column's top and bottom rows, so
        // stretching, scaling up or down and row order must all keep 200 above and 50 below. The
        // limits 180 and 70 leave room for filtering.
        EXPECT_GT(LumaAt(layout, c.dstW / 3, h / 4), 180) << what;
        EXPECT_LT(LumaAt(layout, c.dstW / 3, 3 * h / 4), 70) << what;
        EXPECT_GT(LumaAt(layout, c.dstW - 1, 0), 180) << what;
        EXPECT_LT(LumaAt(layout, c.dstW - 1, h - 1), 70) << what;
        EXPECT_EQ(data[layout.size], 0) << what << ": nothing beyond size";
    }
}

TEST(FrameConvert, FrameWithoutPictureGivesFlatGrey) {
    ffptr::Frame empty(av_frame_alloc());
    std::vector<uint8_t> data(1280 * 720 * 2 + 16, 0);
    frameconv::Converter converter;
    PictureLayout layout;
    ASSERT_EQ(LayoutPicture(1280, 720, kPixelYUYV, data.data(), data.size(), layout),
              LayoutResult::kOk);
    // A frame with no buffers cannot be converted, yet the whole layout is still filled with 0x7F,
    // checked over all 1843200 bytes.
    EXPECT_FALSE(frameconv::ConvertFrame(empty.get(), layout, converter));
    EXPECT_EQ(std::count(data.begin(), data.begin() + 1843200, 0x7F), 1843200);
    EXPECT_EQ(data[1843200], 0);  // nothing beyond size
}

TEST(FrameConvert, BgrRowOrderFollowsSignOfHeight) {
    struct Case {
        int32_t height;
        size_t topRowOffset, bottomRowOffset;
    };
    // Rows are 640 x 3 = 1920 bytes. A positive height puts the picture's top row last, at offset
    // 479 x 1920, and a negative one puts it first.
    const Case cases[] = {{480, 479 * 1920, 0}, {-480, 0, 479 * 1920}};
    frameconv::Converter converter;
    for (const Case& c : cases) {
        auto frame = MakeFrame(640, 480, 235, 16);  // white top row, black elsewhere
        std::vector<uint8_t> data(640 * 480 * 3);
        PictureLayout layout;
        ASSERT_EQ(LayoutPicture(640, c.height, kPixelBGR, data.data(), data.size(), layout),
                  LayoutResult::kOk);
        EXPECT_EQ(layout.size, 921600u);
        ASSERT_TRUE(frameconv::ConvertFrame(frame.get(), layout, converter));
        // Byte 30 of a row is pixel 10's blue: above 240 in the white top row and under 15 in the
        // black rows.
        EXPECT_GT(data[c.topRowOffset + 30], 240) << c.height;
        EXPECT_LT(data[c.bottomRowOffset + 30], 15) << c.height;
    }
}

TEST(FrameConvert, PlanarLayoutAndContent) {
    std::vector<uint8_t> data(1280 * 720 * 2);
    frameconv::Converter converter;
    PictureLayout layout;
    ASSERT_EQ(LayoutPicture(1280, 720, kPixelYUV420, data.data(), data.size(), layout),
              LayoutResult::kOk);
    // Luma takes 1280 x 720 = 921600 bytes and each chroma plane 640 x 360 = 230400, so V starts
    // at 1152000 and the picture ends at 1382400, inside the 1843200-byte buffer.
    EXPECT_EQ(layout.planes[1] - data.data(), 921600);
    EXPECT_EQ(layout.planes[2] - data.data(), 1152000);
    EXPECT_EQ(layout.size, 1382400u);
    EXPECT_EQ(layout.strides[1], 640);
    auto frame = MakeFrame(1280, 720, 200, 100);
    ASSERT_TRUE(frameconv::ConvertFrame(frame.get(), layout, converter));
    // The size is unchanged, so luma is copied as is: 200 in the first byte, 100 at the start of
    // the last row, and neutral 128 at the first U and the last V byte.
    EXPECT_EQ(data[0], 200);
    EXPECT_EQ(data[1280 * 719], 100);
    EXPECT_EQ(data[921600], 128);
    EXPECT_EQ(data[1382399], 128);
}

TEST(FrameConvert, ConverterIsKeptWhileNothingChangesAndFollowsChanges) {
    frameconv::Converter converter;
    SwsContext* a = converter.Get(64, 48, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_YUYV422);
    ASSERT_NE(a, nullptr);
    // Identical parameters return the cached context rather than a new one.
    EXPECT_EQ(converter.Get(64, 48, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_YUYV422), a);
    // A new size after a format change converts correctly with a fresh context.
    for (auto [w, h] : {std::pair{640, 480}, std::pair{320, 240}, std::pair{640, 480}}) {
        auto frame = MakeFrame(w, h, 200, 100);
        std::vector<uint8_t> data(size_t(w) * h * 2);
        PictureLayout layout;
        ASSERT_EQ(LayoutPicture(w, h, kPixelYUYV, data.data(), data.size(), layout),
                  LayoutResult::kOk);
        ASSERT_TRUE(frameconv::ConvertFrame(frame.get(), layout, converter));
        // Byte 0 is the first Y and byte 1 the first U, while w x 2 x (h - 1) is the first byte of
        // the last row.
        EXPECT_EQ(data[0], 200);
        EXPECT_EQ(data[1], 128);
        EXPECT_EQ(data[size_t(w) * 2 * (h - 1)], 100);
    }
}

TEST(FrameConvert, LayoutRefusesUnknownCodesAndSizesThatDoNotFit) {
    struct Case {
        int32_t width, height, code;
        size_t capacity;
        LayoutResult expected;
    };
    // Odd widths fail for YUYV and odd heights for 4:2:0, but 641 x 481 suits BGR. 3840 x 2160 x 3
    // = 24883200 fits in 24883232 bytes, while 3840 x 2162 needs 24908160. A negative width and
    // the INT32 extremes are refused.
    const Case cases[] = {
        {640, 480, 3, 1 << 24, LayoutResult::kUnknownCode},
        {640, 480, -1, 1 << 24, LayoutResult::kUnknownCode},
        {0, 480, kPixelYUYV, 1 << 24, LayoutResult::kBadSize},
        {640, 0, kPixelBGR, 1 << 24, LayoutResult::kBadSize},
        {641, 480, kPixelYUYV, 1 << 24, LayoutResult::kBadSize},
        {640, 481, kPixelYUV420, 1 << 24, LayoutResult::kBadSize},
        {641, 481, kPixelBGR, 1 << 24, LayoutResult::kOk},
        {3840, 2160, kPixelBGR, 24883232, LayoutResult::kOk},
        {3840, 2162, kPixelBGR, 24883232, LayoutResult::kBadSize},
        {-640, 480, kPixelYUYV, 1 << 24, LayoutResult::kBadSize},
        {INT32_MAX, INT32_MIN, kPixelBGR, 1 << 24, LayoutResult::kBadSize},
    };
    // Each case passes its own capacity, so the one-byte vector only supplies a pointer.
    std::vector<uint8_t> data(1);
    for (const Case& c : cases) {
        PictureLayout layout;
        EXPECT_EQ(LayoutPicture(c.width, c.height, c.code, data.data(), c.capacity, layout),
                  c.expected)
            << c.width << "x" << c.height << " code " << c.code;
    }
}

TEST(PreviewBuffer, WidthsFollowTheFrameAspect) {
    struct Case {
        int w, h, expected;
    };
    // A zero height, or a very tall narrow frame such as 100 x 1280, gives width 0.
    const Case cases[] = {{1280, 720, 320},  {640, 480, 256}, {720, 1280, 96},
                          {3840, 1080, 384}, {100, 1280, 0},  {640, 0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(PreviewBuffer::PreviewWidth(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

TEST(PreviewBuffer, TakenOncePerRenderAndNeverDrawnOverWhileHandedOut) {
    PreviewBuffer preview;
    unsigned w = 0, h = 0;
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    // Nothing has been rendered yet, so there is nothing to take.
    EXPECT_FALSE(preview.Take(w, h, first));
    auto white = MakeFrame(1280, 720, 235, 235);
    preview.Render(white.get());
    ASSERT_TRUE(preview.Take(w, h, first));
    EXPECT_EQ(w, 320u);
    // A 1280 x 720 frame gives a 320 x 192 preview of four bytes per pixel, the fourth being
    // alpha.
    EXPECT_EQ(h, 192u);
    // A rendered preview can be taken once, and a second Take needs a new Render.
    EXPECT_FALSE(preview.Take(w, h, second));
    const std::vector<uint8_t> shown(first, first + 320 * 192 * 4);
    EXPECT_GT(shown[0], 240);
    EXPECT_EQ(shown[3], 255);  // opaque
    auto black = MakeFrame(1280, 720, 16, 16);
    preview.Render(black.get());
    preview.Render(white.get());  // ignored: one is waiting
    // The next Take therefore yields the black picture in a different buffer, while first still
    // holds the white one unchanged.
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), first));
    ASSERT_TRUE(preview.Take(w, h, second));
    EXPECT_NE(first, second);
    EXPECT_LT(second[0], 15);
}

}  // namespace
