// The simulated camera picture: a slowly scrolling colour gradient with a bouncing square, and the
// frame number (or the send time) stamped into the top band so that receivers can tell frames
// apart.
#pragma once

#include <cstdint>
#include <vector>

#include "YuvPicture.h"

namespace phonesim {

class TestPattern {
public:
    // frontCamera only changes the tint, so that switching cameras is visible; stamp goes into
    // the band.
    void Draw(const YuvPicture& pic, uint32_t frameNumber, bool frontCamera, uint32_t stamp);

private:
    void DrawBackground(const YuvPicture& pic, uint32_t frameNumber, bool frontCamera);
    void DrawSquare(const YuvPicture& pic, uint32_t frameNumber) const;

    // One period of the diagonal ramp, stored twice so that any row is one contiguous copy.
    std::vector<uint8_t> ramp_;
};

}  // namespace phonesim
