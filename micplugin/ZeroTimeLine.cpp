/*
 * Keeps the device's zero time stamps: a host-time anchor, the number of host ticks per frame, and
 * a count of whole periods of `kZeroTimeStampPeriod` frames since the anchor, all guarded by one
 * mutex. `Anchor` resets the count to 0, and `Get` advances it by at most one period per call, so
 * the stamps only move forward as often as they are asked for. `TimeLine` hands out the single
 * shared instance.
 */
#include "ZeroTimeLine.h"

#include "DriverIds.h"

namespace micplugin {

void ZeroTimeLine::SetTicksPerFrame(double ticks) {
    std::lock_guard lock(mMutex);
    mTicksPerFrame = ticks;
}

double ZeroTimeLine::TicksPerFrame() {
    std::lock_guard lock(mMutex);
    return mTicksPerFrame;
}

void ZeroTimeLine::Anchor(uint64_t now) {
    std::lock_guard lock(mMutex);
    mAnchor = now;
    mCount = 0;
}

ZeroTimeLine::Stamp ZeroTimeLine::Get(uint64_t now) {
    std::lock_guard lock(mMutex);
    const double period = mTicksPerFrame * kZeroTimeStampPeriod;
    // For example, with 10 ticks per frame and a period of 512 frames, one period is 5120 ticks;
    // with the anchor at 1000 and the count at 0, any `now` of 6120 or later raises the count to
    // 1.
    if (now >= mAnchor + uint64_t(double(mCount + 1) * period)) ++mCount;
    // Continuing that example, the stamp becomes sample time 512 at host time 6120; the seed is
    // always 1, so a re-anchor is never signalled through the seed.
    return {double(mCount) * kZeroTimeStampPeriod, mAnchor + uint64_t(double(mCount) * period), 1};
}

ZeroTimeLine& TimeLine() {
    // A function-local static is constructed once, on first use, and that construction is
    // thread-safe under C++ rules.
    static ZeroTimeLine line;
    return line;
}

}  // namespace micplugin
