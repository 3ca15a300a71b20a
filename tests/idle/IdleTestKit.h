// Looking at YUYV pictures in tests: luma by pixel and rectangles of dark or lit pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/CGif.h"
#include "shared/LazyCat.h"

namespace idletest {

// Luma of libswscale's black is 16; anything drawn is well above.
inline constexpr int kDarkMax = 24;
inline constexpr int kLitMin = 60;

struct Rect {
    int x0, y0, x1, y1;  // half-open
    bool Contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

struct View {
    int width, height;
    const uint8_t* yuyv;
    int Y(int x, int y) const { return yuyv[(size_t(y) * width + x) * 2]; }

    int LitIn(const Rect& r) const {
        int n = 0;
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x)
                n += Y(x, y) >= kLitMin;
        return n;
    }
    // Pixels outside every given rectangle that are not dark.
    template <typename... R>
    int LitOutside(const R&... rects) const {
        int n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (!(rects.Contains(x, y) || ...)) n += Y(x, y) > kDarkMax;
        return n;
    }
};

// The embedded animation as the reader decodes it.
struct Frame {
    std::vector<uint8_t> rgba;
    uint32_t endMs;
};
inline std::vector<Frame> LazyCatFrames(int& width, int& height) {
    CGif gif;
    std::vector<Frame> frames;
    if (!gif.Open(lazy_cat, lazy_cat_size)) return frames;
    width = gif.width;
    height = gif.height;
    std::vector<uint8_t> buf(size_t(width) * height * 4);
    while (gif.GetFrame(buf.data(), buf.size()))
        frames.push_back({buf, uint32_t(gif.elapsed)});
    return frames;
}

}  // namespace idletest
