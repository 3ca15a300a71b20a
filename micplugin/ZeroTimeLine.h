// The device's time line: zero time stamps every 3840 frames, anchored at the host time when
// input started, advancing at most one period per question.
#pragma once

#include <cstdint>
#include <mutex>

namespace micplugin {

class ZeroTimeLine {
public:
    struct Stamp {
        double sampleTime;
        uint64_t hostTime;
        uint64_t seed;
    };

    void SetTicksPerFrame(double ticks);
    double TicksPerFrame();
    // A new time line from `now`, sample time 0.
    void Anchor(uint64_t now);
    Stamp Get(uint64_t now);

private:
    std::mutex mMutex;
    double mTicksPerFrame = 0;
    uint64_t mAnchor = 0;
    uint64_t mCount = 0;
};

ZeroTimeLine& TimeLine();

}  // namespace micplugin
