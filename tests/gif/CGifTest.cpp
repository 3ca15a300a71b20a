/*
 * Checks the GIF decoder CGif on files built by WriteGif from a Screen and a list of Images, and
 * on the embedded lazy_cat animation. Decode opens the bytes, then calls GetFrame into one RGBA
 * buffer until it returns false, keeping a copy of each composed frame and the elapsed time after
 * it. Pixel then reads one RGBA pixel from a kept frame. The tests cover timing, transparency and
 * disposal, sub-rectangles, interlacing, colour tables, LZW codes, rejected input, the decoder's
 * size and memory budgets, and truncated files.
 */
#include "shared/CGif.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "GifWriter.h"
#include "shared/LazyCat.h"

using giftest::Image;
using giftest::Rgb;
using giftest::Screen;
using giftest::WriteGif;

namespace {

// Index 0 is black, 1 red, 2 green and 3 blue, so Filled(..., 1) is expected to come out as kRed.
const std::vector<Rgb> kFour = {{{0, 0, 0}}, {{255, 0, 0}}, {{0, 255, 0}}, {{0, 0, 255}}};

struct Decoded {
    bool ok = false;
    int width = 0, height = 0;
    double duration = 0;
    std::vector<std::vector<uint8_t>> frames;
    // In milliseconds, as the tests read it: lazy_cat's 80 ms frames give 80, 160, and so on.
    std::vector<int32_t> ends;  // elapsed after each GetFrame
};

// The size fields are copied even when Open fails, and the buffer is sized from them.
Decoded Decode(const std::vector<uint8_t>& bytes) {
    Decoded d;
    CGif gif;
    d.ok = gif.Open(bytes.data(), bytes.size());
    d.width = gif.width;
    d.height = gif.height;
    d.duration = gif.duration;
    // Exactly width * height * 4 bytes; GetFrameNeedsRoomAndKeepsTheFrame shows that one byte less
    // makes GetFrame fail.
    std::vector<uint8_t> buf(static_cast<size_t>(gif.width) * gif.height * 4);
    while (gif.GetFrame(buf.data(), buf.size())) {
        // The same buffer is reused, so each frame is saved as a copy of the canvas as composed so
        // far.
        d.frames.push_back(buf);
        d.ends.push_back(gif.elapsed);
    }
    return d;
}

std::array<uint8_t, 4> Pixel(const Decoded& d, size_t frame, int x, int y) {
    // Offset (y * width + x) * 4. For lazy_cat's 132-wide screen, pixel (131, 85) starts at (85 *
    // 132 + 131) * 4 = 45404. frames.at throws if the frame does not exist.
    const uint8_t* p = d.frames.at(frame).data() + (static_cast<size_t>(y) * d.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

using Px = std::array<uint8_t, 4>;
const Px kRed = {255, 0, 0, 255}, kGreen = {0, 255, 0, 255}, kBlue = {0, 0, 255, 255};
// kNothing, transparent black, is what a canvas pixel holds before any image draws on it.
const Px kBlack = {0, 0, 0, 255}, kNothing = {0, 0, 0, 0};

Image Filled(int left, int top, int w, int h, uint8_t index) {
    Image img;
    img.left = left;
    img.top = top;
    img.width = w;
    img.height = h;
    img.indexes.assign(static_cast<size_t>(w) * h, index);
    return img;
}

// An image whose every pixel differs from its neighbours, so row order matters.
Image Pattern(int w, int h) {
    // The value (x * 7 + y * 13) % 4 gives 0, 3, 2, 1 along row 0 and 1 at (0, 1), so neighbouring
    // pixels differ.
    Image img = Filled(0, 0, w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.indexes[y * w + x] = static_cast<uint8_t>((x * 7 + y * 13) % 4);
    return img;
}

std::vector<uint8_t> LazyCatBytes() {
    // A copy of the embedded bytes, so a test such as Rejected can change them.
    return {lazy_cat, lazy_cat + lazy_cat_size};
}

}  // namespace

TEST(CGif, EmbeddedAnimation) {
    Decoded d = Decode(LazyCatBytes());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 132);
    EXPECT_EQ(d.height, 86);
    ASSERT_EQ(d.frames.size(), 17u);
    for (size_t i = 0; i < d.ends.size(); ++i)
        EXPECT_EQ(d.ends[i], 80 * int32_t(i + 1));
    EXPECT_NEAR(d.duration, 1.36, 1e-9);
    // Opaque everywhere, black ground in the corners, and the frames differ (the tail moves).
    EXPECT_EQ(Pixel(d, 0, 0, 0), kBlack);
    EXPECT_EQ(Pixel(d, 16, 131, 85), kBlack);
    for (size_t i = 0; i < d.frames[0].size(); i += 4)
        ASSERT_EQ(d.frames[0][i + 3], 255);
    EXPECT_NE(d.frames[0], d.frames[4]);
    EXPECT_NE(d.frames[4], d.frames[12]);
}

TEST(CGif, WithoutControlExtensionFramesLast100ms) {
    Image a = Filled(0, 0, 4, 4, 1), b = Filled(0, 0, 4, 4, 0);
    a.control = b.control = false;
    Decoded d = Decode(WriteGif({4, 4, kFour, 0}, {a, b}));
    ASSERT_EQ(d.frames.size(), 2u);
    // Each frame gets 100 ms when it has no control extension.
    EXPECT_EQ(d.ends, (std::vector<int32_t>{100, 200}));
    EXPECT_NEAR(d.duration, 0.2, 1e-9);
    EXPECT_EQ(Pixel(d, 1, 2, 2), kBlack);  // index 0 is drawn, not treated as transparent
}

TEST(CGif, ControlExtensionAppliesToNextImageOnly) {
    Image a = Filled(0, 0, 2, 2, 1), b = Filled(0, 0, 2, 2, 2);
    // 25 centiseconds is 250 ms. Image b has no extension of its own, so it falls back to 100 ms
    // and ends at 350 ms.
    a.delayCs = 25;
    b.control = false;
    Decoded d = Decode(WriteGif({2, 2, kFour, 0}, {a, b}));
    EXPECT_EQ(d.ends, (std::vector<int32_t>{250, 350}));
}

TEST(CGif, TransparencyFlag) {
    struct Case {
        bool flag;
        int disposal;
        Px expect;
    } cases[] = {
        {false, 1, kBlue},            // index named but flag off: drawn opaque
        {true, 1, kRed},              // transparent: canvas keeps the first frame
        {true, 2, Px{0, 255, 0, 0}},  // disposal 2: background colour, alpha 0
    };
    for (const Case& c : cases) {
        Image first = Filled(0, 0, 3, 3, 1);
        Image second = Filled(0, 0, 3, 3, 3);
        second.transparent = c.flag;
        second.transparentIndex = 3;
        second.disposal = c.disposal;
        Decoded d = Decode(WriteGif({3, 3, kFour, 2}, {first, second}));
        ASSERT_EQ(d.frames.size(), 2u);
        EXPECT_EQ(Pixel(d, 1, 1, 1), c.expect) << c.flag << " " << c.disposal;
    }
}

// With no global table there is no background colour to use, so disposal 2 leaves transparent
// black.
TEST(CGif, DisposalTwoWithoutGlobalTableGivesTransparentBlack) {
    Image img = Filled(0, 0, 2, 2, 1);
    img.local = kFour;
    img.transparent = true;
    img.transparentIndex = 1;
    img.disposal = 2;
    Decoded d = Decode(WriteGif({2, 2, {}, 0}, {img}));
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(Pixel(d, 0, 1, 1), kNothing);
}

TEST(CGif, SubRectangleChangesOnlyItsRectangle) {
    Image full = Filled(0, 0, 8, 6, 1);
    Image part = Filled(2, 1, 3, 2, 2);
    Decoded d = Decode(WriteGif({8, 6, kFour, 0}, {full, part}));
    ASSERT_EQ(d.frames.size(), 2u);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            // The part image covers x 2 to 4 and y 1 to 2. Everything outside it keeps the red of
            // the full image.
            bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
            EXPECT_EQ(Pixel(d, 1, x, y), inside ? kGreen : kRed) << x << "," << y;
        }
}

TEST(CGif, CanvasStartsTransparentAndIsNeverCleared) {
    Image a = Filled(0, 0, 2, 2, 1), b = Filled(2, 0, 2, 2, 3);
    Decoded d = Decode(WriteGif({4, 4, kFour, 0}, {a, b}));
    ASSERT_EQ(d.frames.size(), 2u);
    // Image b covers only x 2 to 3 and y 0 to 1, so (3, 3) is never drawn. Frame 1 still shows a's
    // red at (0, 0).
    EXPECT_EQ(Pixel(d, 0, 3, 3), kNothing);
    EXPECT_EQ(Pixel(d, 1, 0, 0), kRed);
    EXPECT_EQ(Pixel(d, 1, 3, 1), kBlue);
}

TEST(CGif, InterlacedEqualsItsTwin) {
    // The heights include very small ones and ones just below, at and above multiples of 8, so
    // some interlace passes are empty or partial.
    for (int h : {1, 2, 3, 5, 8, 9, 17, 33}) {
        Image plain = Pattern(7, h);
        Image inter = plain;
        inter.interlaced = true;
        Decoded a = Decode(WriteGif({7, h, kFour, 0}, {plain}));
        Decoded b = Decode(WriteGif({7, h, kFour, 0}, {inter}));
        ASSERT_EQ(a.frames.size(), 1u);
        EXPECT_EQ(a.frames, b.frames) << "height " << h;
    }
}

TEST(CGif, LocalTableWinsAndOutOfRangeIndexIsBlack) {
    Image img = Filled(0, 0, 2, 1, 0);
    // Index 1 takes its colour from the local table rather than kFour. Index 9 is past the
    // two-entry table and reads as opaque black.
    img.indexes = {1, 9};
    img.local = {{{10, 20, 30}}, {{40, 50, 60}}};
    Decoded d = Decode(WriteGif({2, 1, kFour, 0}, {img}));
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(Pixel(d, 0, 0, 0), (Px{40, 50, 60, 255}));
    EXPECT_EQ(Pixel(d, 0, 1, 0), kBlack);
}

TEST(CGif, ImageBeyondTheScreenIsClipped) {
    // On the 5 x 4 screen only x 3 to 4 and y 2 to 3 of this image are visible. Pixel (2, 3) lies
    // left of it and stays undrawn.
    Image img = Filled(3, 2, 10, 10, 2);
    Decoded d = Decode(WriteGif({5, 4, kFour, 0}, {img}));
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(Pixel(d, 0, 4, 3), kGreen);
    EXPECT_EQ(Pixel(d, 0, 2, 3), kNothing);
}

TEST(CGif, LongImagesWithAndWithoutClearCodes) {
    // Enough varied data to fill the 4096-entry table several times.
    Image img = Filled(0, 0, 256, 200, 0);
    uint32_t s = 12345;
    for (uint8_t& v : img.indexes) {
        // A fixed linear congruential sequence gives the same varied data on every run, for 256 *
        // 200 = 51200 pixels.
        s = s * 1103515245 + 12345;
        v = static_cast<uint8_t>((s >> 16) % 4);
    }
    // With code size 2 there are four literals, and codes start at 3 bits.
    img.minCodeSize = 2;
    for (bool clear : {true, false}) {
        // WriteGif's third argument switches clear codes on or off, so the table both resets and
        // fills up.
        Decoded d = Decode(WriteGif({256, 200, kFour, 0}, {img}, clear));
        ASSERT_EQ(d.frames.size(), 1u);
        size_t wrong = 0;
        for (size_t i = 0; i < img.indexes.size(); ++i) {
            const uint8_t* p = d.frames[0].data() + i * 4;
            const Rgb& c = kFour[img.indexes[i]];
            // Only RGB is compared; alpha is not checked here.
            wrong += p[0] != c[0] || p[1] != c[1] || p[2] != c[2];
        }
        EXPECT_EQ(wrong, 0u) << "clear codes " << clear;
    }
}

TEST(CGif, SmallCodeSizes) {
    for (int minSize : {1, 2, 3, 4, 8}) {
        Image img = Pattern(9, 5);
        img.minCodeSize = minSize;
        // A code size of 1 has only the literals 0 and 1, so the pattern is masked down to one
        // bit.
        if (minSize == 1)
            for (uint8_t& v : img.indexes)
                v &= 1;
        Decoded d = Decode(WriteGif({9, 5, kFour, 0}, {img}));
        ASSERT_EQ(d.frames.size(), 1u);
        // The last pixel is compared with the colour of the last index.
        EXPECT_EQ(Pixel(d, 0, 8, 4), (Px{kFour[img.indexes.back()][0], kFour[img.indexes.back()][1],
                                         kFour[img.indexes.back()][2], 255}))
            << minSize;
    }
}

TEST(CGif, Rejected) {
    std::vector<uint8_t> notGif = LazyCatBytes();
    notGif[0] = 'J';
    // A 5000-wide screen, which Open refuses.
    std::vector<uint8_t> huge = WriteGif({5000, 10, kFour, 0}, {Filled(0, 0, 1, 1, 1)});
    for (const auto& bytes :
         {notGif, huge, std::vector<uint8_t>{}, std::vector<uint8_t>{'G', 'I'}}) {
        CGif gif;
        // After a refused Open no frames are kept.
        EXPECT_FALSE(gif.Open(bytes.data(), bytes.size()));
        EXPECT_TRUE(gif.frames.empty());
    }
    CGif gif;
    // Null data with a nonzero size must also be refused.
    EXPECT_FALSE(gif.Open(nullptr, 100));
}

TEST(CGif, BadCodeStopsTheImageWithZeros) {
    // Clear code, literal 1, then a code far beyond the table: the rest reads as index 0.
    std::vector<uint8_t> bytes = WriteGif({4, 1, kFour, 0}, {Filled(0, 0, 4, 1, 1)});
    // Replace the image data with a hand-made stream (min code size 2, 3-bit codes).
    auto at = bytes.size() - 1;  // before the trailer
    // This finds the image separator 0x2C. Keeping ten bytes from it keeps the separator and the
    // nine-byte descriptor, since this image has no local table.
    while (bytes[at] != 0x2C)
        --at;
    bytes.resize(at + 10);
    // codes: clear(4), 1, 7 (undefined), end(5) packed LSB first in 3 bits each
    uint32_t bits = 4 | 1 << 3 | 7 << 6 | 5 << 9;
    bytes.insert(bytes.end(),
                 {2, 2, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), 0, 0x3B});
    Decoded d = Decode(bytes);
    ASSERT_EQ(d.frames.size(), 1u);
    // Pixel 0 is the literal 1. Code 7 is undefined, so pixels 1 to 3 read as index 0, black.
    EXPECT_EQ(Pixel(d, 0, 0, 0), kRed);
    EXPECT_EQ(Pixel(d, 0, 1, 0), kBlack);
    EXPECT_EQ(Pixel(d, 0, 3, 0), kBlack);
}

TEST(CGif, GetFrameNeedsRoomAndKeepsTheFrame) {
    CGif gif;
    auto bytes = LazyCatBytes();
    ASSERT_TRUE(gif.Open(bytes.data(), bytes.size()));
    std::vector<uint8_t> buf(132 * 86 * 4);
    // A failed GetFrame neither drops a frame nor advances the clock. The next call with enough
    // room moves elapsed to 80.
    EXPECT_FALSE(gif.GetFrame(buf.data(), buf.size() - 1));
    EXPECT_EQ(gif.frames.size(), 17u);
    EXPECT_EQ(gif.elapsed, 0);
    EXPECT_TRUE(gif.GetFrame(buf.data(), buf.size()));
    EXPECT_EQ(gif.elapsed, 80);
}

TEST(CGif, HostileSizesStayWithinBudget) {
    // A screen of the largest accepted size and many full-size frames with almost no data.
    Screen screen{CGif::kMaxSide, CGif::kMaxSide, kFour, 0};
    // There are 40 images, each declared kMaxSide square but carrying data for one pixel. Open
    // succeeds but keeps only as many frames as kMaxFrameBytes pays for.
    std::vector<Image> images(40, Filled(0, 0, 1, 1, 1));
    for (Image& img : images) {
        img.width = img.height = CGif::kMaxSide;  // data for one pixel only
    }
    std::vector<uint8_t> bytes = WriteGif(screen, images);
    CGif gif;
    ASSERT_TRUE(gif.Open(bytes.data(), bytes.size()));
    size_t frameBytes = size_t{CGif::kMaxSide} * CGif::kMaxSide * 4;
    EXPECT_GE(gif.frames.size(), 1u);
    EXPECT_LE(gif.frames.size() * frameBytes, CGif::kMaxFrameBytes);
}

TEST(CGif, OwnLimitsBoundEachBudget) {
    // Five 16 x 16 frames (1 KiB each composed, 256 pixels decoded each) on a 16 x 16 screen.
    const std::vector<uint8_t> bytes =
        WriteGif({16, 16, kFour, 0}, std::vector<Image>(5, Pattern(16, 16)));
    struct Case {
        GifLimits limits;
        bool opens;
        size_t frames;
    };
    const Case cases[] = {
        {{}, true, 5},
        {{15, size_t{1} << 20, size_t{1} << 20}, false, 0},              // the screen is too wide
        {{16, 3 * (1024 + sizeof(C_Image)), size_t{1} << 20}, true, 3},  // three frames
        {{16, size_t{1} << 20, 2 * 256}, true, 2},                       // pixels for two images
    };
    for (const Case& c : cases) {
        // Each case gets its own decoder with its own limits.
        CGif gif(c.limits);
        EXPECT_EQ(gif.Open(bytes.data(), bytes.size()), c.opens) << c.limits.maxSide;
        EXPECT_EQ(gif.frames.size(), c.frames) << c.limits.maxFrameBytes;
    }
}

TEST(CGif, EmptyImagesStillPayTheirWay) {
    // Zero-width images still walk their rows, and a screen of no pixels still keeps a record
    // per frame: neither may escape the budgets.
    Image tall;
    tall.width = 0;
    tall.height = 65535;
    Image empty;
    struct Case {
        Image image;
        GifLimits limits;
        size_t frames;
    };
    const Case cases[] = {
        {tall, {4096, size_t{1} << 20, 4 * 65535}, 4},
        {empty, {4096, 50 * sizeof(C_Image), size_t{1} << 20}, 50},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes =
            WriteGif({0, 0, kFour, 0}, std::vector<Image>(200, c.image));
        CGif gif(c.limits);
        ASSERT_TRUE(gif.Open(bytes.data(), bytes.size()));
        EXPECT_EQ(gif.frames.size(), c.frames) << c.image.height;
    }
}

TEST(CGif, EveryPrefixDecodes) {
    std::vector<std::vector<uint8_t>> files = {LazyCatBytes()};
    Image inter = Pattern(13, 11);
    inter.interlaced = true;
    inter.local = kFour;
    // An interlaced image that has only a local colour table.
    files.push_back(WriteGif({13, 11, {}, 0}, {inter}));
    for (const auto& file : files) {
        for (size_t n = 0; n <= file.size(); ++n) {
            // The copy is exactly n bytes, so a read past the prefix falls outside the allocation.
            std::vector<uint8_t> prefix(file.begin(), file.begin() + n);  // exact-size heap copy
            Decoded d = Decode(prefix);
            // Open accepts any prefix of at least three bytes. Only the whole file is required to
            // yield frames.
            EXPECT_EQ(d.ok, n >= 3) << n;
            if (n == file.size()) {
                EXPECT_FALSE(d.frames.empty());
            }
        }
    }
}
