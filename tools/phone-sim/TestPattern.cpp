/*
 * Draw paints the luma ramp and flat chroma tint, then the square, then the stamp last over the
 * top band. The square is placed below that band. ramp_ is rebuilt only when width plus height
 * changes, so drawing same-size frames reuses it.
 */
#include "TestPattern.h"

#include <algorithm>
#include <cstring>

#include "FrameStamp.h"

namespace phonesim {
namespace {

// Position on a path that runs from 0 to span and back.
int Bounce(uint32_t step, int span) {
    if (span <= 0) return 0;
    // For example, span 10 gives period 20, and step 13 lands past span, so the result is 20-13=7
    // on the way back.
    const uint32_t period = 2u * static_cast<uint32_t>(span);
    const int pos = static_cast<int>(step % period);
    return pos <= span ? pos : 2 * span - pos;
}

}  // namespace

void TestPattern::Draw(const YuvPicture& pic, uint32_t frameNumber, bool frontCamera,
                       uint32_t stamp) {
    DrawBackground(pic, frameNumber, frontCamera);
    DrawSquare(pic, frameNumber);
    framestamp::Write(pic.y, pic.strideY, pic.width, pic.height, stamp);
}

void TestPattern::DrawBackground(const YuvPicture& pic, uint32_t frameNumber, bool frontCamera) {
    const size_t period = static_cast<size_t>(pic.width + pic.height);
    // Twice the period lets a row start anywhere up to period-1 and still copy width contiguous
    // bytes, because width is below period.
    if (ramp_.size() != 2 * period) {
        ramp_.resize(2 * period);
        for (size_t i = 0; i < ramp_.size(); ++i)
            ramp_[i] = static_cast<uint8_t>(48 + (i % period) * 128 / period);
    }
    // Each row starts one step further along the ramp, which makes the gradient diagonal. Shifting
    // four steps per frame makes it scroll.
    const size_t shift = static_cast<size_t>(frameNumber) * 4;
    for (int y = 0; y < pic.height; ++y)
        std::memcpy(pic.y + static_cast<long>(y) * pic.strideY,
                    ramp_.data() + (static_cast<size_t>(y) + shift) % period,
                    static_cast<size_t>(pic.width));
    const uint8_t tintU = frontCamera ? 160 : 112;
    const uint8_t tintV = frontCamera ? 112 : 144;
    // 4:2:0 chroma has half the rows and half the columns, and every chroma sample gets the same
    // tint.
    for (int y = 0; y < pic.height / 2; ++y) {
        std::memset(pic.u + static_cast<long>(y) * pic.strideU, tintU,
                    static_cast<size_t>(pic.width / 2));
        std::memset(pic.v + static_cast<long>(y) * pic.strideV, tintV,
                    static_cast<size_t>(pic.width / 2));
    }
}

void TestPattern::DrawSquare(const YuvPicture& pic, uint32_t frameNumber) const {
    // For example, at 720 lines the side is 120. It is forced even so that the chroma rectangle
    // lines up with the luma one.
    const int side = std::max(8, pic.height / 6) & ~1;
    const int top = framestamp::BandHeight(pic.width, pic.height) + 2;
    const int speed = std::max(2, pic.width / 160);
    // Positions are even for chroma alignment, and the vertical motion runs at half the horizontal
    // speed.
    const int x0 = Bounce(frameNumber * speed, pic.width - side) & ~1;
    const int y0 = top + (Bounce(frameNumber * speed / 2, pic.height - top - side) & ~1);
    // Bounce returns 0 for a non-positive span, so on pictures too small to hold the square below
    // the band, this check is what keeps the writes inside the planes.
    if (side > pic.width || y0 + side > pic.height) return;
    for (int y = y0; y < y0 + side; ++y)
        std::memset(pic.y + static_cast<long>(y) * pic.strideY + x0, 220,
                    static_cast<size_t>(side));
    for (int y = y0 / 2; y < (y0 + side) / 2; ++y) {
        std::memset(pic.u + static_cast<long>(y) * pic.strideU + x0 / 2, 90,
                    static_cast<size_t>(side / 2));
        std::memset(pic.v + static_cast<long>(y) * pic.strideV + x0 / 2, 200,
                    static_cast<size_t>(side / 2));
    }
}

}  // namespace phonesim
