/*
 * Checks IdlePicture's layout, drawing and timing on buffers of two bytes per pixel. LayoutFor is
 * compared with a table for four formats. The same rectangles check that Draw, which runs
 * DrawStatic and then DrawAnimation for one frame of the 17-frame loop, inks only the animation,
 * title and instruction areas. Further tests cover the instruction changing with the application
 * state, FrameAt wrapping at 1360 ms, writes staying within the given length, refused sizes and
 * FillBlack's whole-pixel pattern.
 */
#include "shared/IdlePicture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "IdleTestKit.h"

using namespace idletest;

namespace {

struct SizeCase {
    int w, h;
    int g;
    double titleFont;
    int animW, animH, animX, animY;
    int textBottomY, textHeight;  // instruction box counted from the bottom
};

// In every row g is h / 20 and the title font is 0.8 g. The animation is w / 10 wide and centred
// ((640 - 64) / 2 = 288), and it ends on the middle row (199 + 41 = 240), where the text begins.
const SizeCase kSizes[] = {
    {640, 480, 24, 19.2, 64, 41, 288, 199, 198, 42},
    {1280, 720, 36, 28.8, 128, 83, 576, 277, 306, 54},
    {1920, 1080, 54, 43.2, 192, 125, 864, 415, 468, 72},
    {3840, 2160, 108, 86.4, 384, 250, 1728, 830, 954, 126},
};

// floor and ceil widen the fractional title box to the whole pixels covering it.
Rect TitleRect(const IdlePicture::Layout& l) {
    return {int(std::floor(l.titleX)), int(std::floor(l.titleY)),
            int(std::ceil(l.titleX + l.titleWidth)), int(std::ceil(l.titleY + l.titleHeight))};
}
Rect TextRect(const IdlePicture::Layout& l, int w) {
    return {0, l.textY, w, l.textY + l.textHeight};
}
Rect AnimRect(const IdlePicture::Layout& l) {
    return {l.animX, l.animY, l.animX + l.animWidth, l.animY + l.animHeight};
}

class IdlePictureTest : public ::testing::Test {
protected:
    void SetUp() override {
        frames = LazyCatFrames(animW, animH);
        ASSERT_EQ(frames.size(), 17u);
    }
    std::vector<uint8_t> Draw(int w, int h, bool running, size_t frame) {
        std::vector<uint8_t> pic(size_t(w) * h * 2);
        EXPECT_TRUE(IdlePicture::DrawStatic(w, h, running, pic.data(), pic.size()));
        // DrawAnimation writes into the same buffer after DrawStatic.
        IdlePicture::DrawAnimation(frames[frame].rgba.data(), animW, animH, w, h, pic.data(),
                                   pic.size());
        return pic;
    }
    std::vector<Frame> frames;
    int animW = 0, animH = 0;
};

}  // namespace

TEST_F(IdlePictureTest, GeometryOfTheFourFormats) {
    for (const SizeCase& c : kSizes) {
        IdlePicture::Layout l = IdlePicture::LayoutFor(c.w, c.h, animW, animH);
        EXPECT_EQ(l.g, c.g) << c.w;
        EXPECT_NEAR(l.titleFontSize, c.titleFont, 1e-9) << c.w;
        EXPECT_EQ(l.titleWidth, 400);
        EXPECT_NEAR(l.titleX, c.w * 0.04, 1e-9);
        EXPECT_EQ(l.animWidth, c.animW) << c.w;
        EXPECT_EQ(l.animHeight, c.animH) << c.w;
        EXPECT_EQ(l.animX, c.animX) << c.w;
        EXPECT_EQ(l.animY, c.animY) << c.w;
        EXPECT_EQ(l.textHeight, c.textHeight) << c.w;
        // textBottomY is the space below the text: 480 - 240 - 42 = 198 for the first format.
        EXPECT_EQ(c.h - l.textY - l.textHeight, c.textBottomY) << c.w;
        EXPECT_EQ(l.textY, c.h / 2);  // the instruction starts right under the middle row
    }
}

TEST_F(IdlePictureTest, AnimationAndTextsInTheirPlacesOnBlack) {
    for (const SizeCase& c : kSizes) {
        std::vector<uint8_t> pic = Draw(c.w, c.h, true, 0);
        View p{c.w, c.h, pic.data()};
        IdlePicture::Layout l = IdlePicture::LayoutFor(c.w, c.h, animW, animH);
        EXPECT_GT(p.LitIn(AnimRect(l)), c.animW * c.animH / 8) << c.w;
        EXPECT_GT(p.LitIn(TitleRect(l)), 20) << c.w;
        EXPECT_GT(p.LitIn(TextRect(l, c.w)), 40) << c.w;
        EXPECT_EQ(p.LitOutside(AnimRect(l), TitleRect(l), TextRect(l, c.w)), 0) << c.w;
        // The instruction is centred: as much ink left of the middle as right of it, roughly.
        Rect text = TextRect(l, c.w);
        int left = p.LitIn({0, text.y0, c.w / 2, text.y1});
        int right = p.LitIn({c.w / 2, text.y0, c.w, text.y1});
        // The left share of the text ink must lie between 0.35 and 0.65.
        EXPECT_NEAR(double(left) / (left + right), 0.5, 0.15) << c.w;
    }
}

TEST_F(IdlePictureTest, InstructionFollowsTheApplicationState) {
    const int w = 1280, h = 720;
    std::vector<uint8_t> running = Draw(w, h, true, 3), stopped = Draw(w, h, false, 3);
    IdlePicture::Layout l = IdlePicture::LayoutFor(w, h, animW, animH);
    Rect text = TextRect(l, w);
    size_t differ = 0, differOutside = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Only the first byte of each two-byte pixel is compared.
            size_t i = (size_t(y) * w + x) * 2;
            bool d = running[i] != stopped[i];
            (text.Contains(x, y) ? differ : differOutside) += d;
        }
    EXPECT_GT(differ, 100u);
    EXPECT_EQ(differOutside, 0u);
    // The longer text needs more ink.
    View a{w, h, running.data()}, b{w, h, stopped.data()};
    EXPECT_GT(b.LitIn(text), a.LitIn(text));
}

TEST_F(IdlePictureTest, FrameChoiceRepeatsWithTheLoop) {
    EXPECT_EQ(IdlePicture::FrameAt(frames, 0), 0u);
    // Frame 0 covers 0 to 80 ms and frame 16 ends at 1359, so the loop lasts 1360 ms and time is
    // taken modulo that length.
    EXPECT_EQ(IdlePicture::FrameAt(frames, 80), 0u);
    EXPECT_EQ(IdlePicture::FrameAt(frames, 81), 1u);
    EXPECT_EQ(IdlePicture::FrameAt(frames, 1359), 16u);
    EXPECT_EQ(IdlePicture::FrameAt(frames, 1360), 0u);
    // The largest uint32 time must give the frame of its remainder modulo 1360.
    EXPECT_EQ(IdlePicture::FrameAt(frames, 0xFFFFFFFFu),
              IdlePicture::FrameAt(frames, 0xFFFFFFFFu % 1360));
    for (uint32_t t = 0; t < 5000; t += 7) {
        size_t a = IdlePicture::FrameAt(frames, t), b = IdlePicture::FrameAt(frames, t + 1360);
        ASSERT_EQ(a, b) << t;
        // Two calls 1360 ms apart draw the same picture.
        if (t % 700 == 0) {
            EXPECT_EQ(Draw(640, 480, true, a), Draw(640, 480, true, b));
        }
    }
    std::vector<Frame> still = {{{}, 0}};
    EXPECT_EQ(IdlePicture::FrameAt(still, 1234), 0u);  // a loop of zero length
}

TEST_F(IdlePictureTest, AnimationNeverWritesPastTheBuffer) {
    const int w = 1280, h = 720;
    IdlePicture::Layout l = IdlePicture::LayoutFor(w, h, animW, animH);
    const size_t full = size_t(w) * h * 2;
    // The cuts fall before the animation, 3 bytes into its first row, inside its row 40 at column
    // 17, at half, and at an odd length one short of full.
    const size_t cuts[] = {0,
                           1,
                           1000,
                           (size_t(l.animY) * w + l.animX) * 2 + 3,
                           (size_t(l.animY + 40) * w + l.animX + 17) * 2,
                           full / 2,
                           full - 1};
    for (size_t len : cuts) {
        std::vector<uint8_t> buf(len + 256, 0xAB);
        IdlePicture::DrawAnimation(frames[0].rgba.data(), animW, animH, w, h, buf.data(), len);
        for (size_t i = len; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xAB) << "len " << len;
    }
}

TEST_F(IdlePictureTest, SizesThatCannotBeDrawn) {
    std::vector<uint8_t> buf(64, 0xAB);
    for (auto [w, h] : {std::pair{0, 0},
                        {-640, 480},
                        {641, 480},
                        {640, -480},
                        {3842, 2160},
                        {100000, 2},
                        {2, 100000000}}) {
        // Fits and DrawStatic must refuse zero, negative, odd-width and oversized formats, and
        // DrawAnimation with length 0 must return without writing.
        EXPECT_FALSE(IdlePicture::Fits(w, h)) << w << "x" << h;
        EXPECT_FALSE(IdlePicture::DrawStatic(w, h, true, buf.data(), buf.size()));
        IdlePicture::DrawAnimation(frames[0].rgba.data(), animW, animH, w, h, buf.data(), 0);
    }
    // A buffer too small for the static picture is left alone.
    EXPECT_FALSE(IdlePicture::DrawStatic(64, 48, true, buf.data(), buf.size()));
    // A 64 x 48 picture needs 6144 bytes and only 64 are given, so every byte must still be 0xAB.
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0xAB);
    // Tiny pictures work; the animation just gets too small to show.
    std::vector<uint8_t> tiny(16 * 8 * 2);
    EXPECT_TRUE(IdlePicture::DrawStatic(16, 8, true, tiny.data(), tiny.size()));
    IdlePicture::DrawAnimation(frames[0].rgba.data(), animW, animH, 16, 8, tiny.data(),
                               tiny.size());
}

TEST(IdleBlack, PatternOverWholePixels) {
    std::vector<uint8_t> buf(9, 0xAB);
    // Seven bytes hold three whole pixels, so the seventh byte and the two guard bytes stay 0xAB.
    IdlePicture::FillBlack(buf.data(), 7);
    EXPECT_EQ(buf, (std::vector<uint8_t>{0, 0x7F, 0, 0x7F, 0, 0x7F, 0xAB, 0xAB, 0xAB}));
    // A null buffer must be ignored whatever the length.
    IdlePicture::FillBlack(nullptr, 100);
}
