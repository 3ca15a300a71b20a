// Which of the sound waiting for the microphone's reader is stale. The writer delivers packets
// (20 ms from the phone), in bursts on a busy machine, so the level swings from cycle to cycle; a
// floor that stays beneath the swing for a while is only delay, which a recorder would carry for
// good, so it is cut back to a short margin. A level far above any burst (the reader itself
// stalled) is cut at once.
#pragma once

#include <cstdint>

namespace desktop {

class StaleSound {
public:
    // Frames to skip (the oldest) before a cycle of FRAMES when WAITING frames wait.
    uint32_t Skip(uint32_t waiting, uint32_t frames);

    static constexpr uint32_t kHistory = 10;      // cycles the floor is taken over
    static constexpr uint32_t kFloorMost = 1440;  // 30 ms
    static constexpr uint32_t kFloorKeep = 480;   // 10 ms
    static constexpr uint32_t kLevelMost = 4800;  // 100 ms
    static constexpr uint32_t kLevelKeep = 960;   // 20 ms

private:
    uint32_t Cut(uint32_t frames);

    uint32_t levels_[kHistory] = {};
    uint32_t next_ = 0;
    uint32_t seen_ = 0;  // cycles since the last cut, up to kHistory
};

}  // namespace desktop
