#include "StaleSound.h"

#include <algorithm>

namespace desktop {

uint32_t StaleSound::Skip(uint32_t waiting, uint32_t frames) {
    const uint32_t left = waiting > frames ? waiting - frames : 0;
    if (left > kLevelMost) return Cut(left - kLevelKeep);
    levels_[next_] = left;
    next_ = (next_ + 1) % kHistory;
    if (seen_ < kHistory) ++seen_;
    if (seen_ < kHistory) return 0;
    const uint32_t floor = *std::min_element(levels_, levels_ + kHistory);
    return floor > kFloorMost ? Cut(floor - kFloorKeep) : 0;
}

// The levels seen so far are of the sound just skipped.
uint32_t StaleSound::Cut(uint32_t frames) {
    seen_ = 0;
    return frames;
}

}  // namespace desktop
