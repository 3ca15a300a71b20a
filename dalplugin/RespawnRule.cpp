/*
 * Counts assistant deaths against a fixed window and converts between host ticks and nanoseconds
 * with the Mach time base, which is read once and cached.
 */
#include "RespawnRule.h"

#include <mach/mach_time.h>

namespace CMIO::DP::Sample {

namespace {

mach_timebase_info_data_t TimeBase() {
    static const mach_timebase_info_data_t base = [] {
        mach_timebase_info_data_t b{1, 1};
        // Falls back to 1:1 when the call fails or reports a zero term, so Scale never divides by
        // zero.
        if (mach_timebase_info(&b) != KERN_SUCCESS || b.numer == 0 || b.denom == 0) b = {1, 1};
        return b;
    }();
    return base;
}

uint64_t Scale(uint64_t value, uint32_t multiplier, uint32_t divisor) {
    if (multiplier == divisor) return value;
    // The 128-bit product keeps large tick counts from overflowing before the division.
    return uint64_t((unsigned __int128)value * multiplier / divisor);
}

}  // namespace

bool RespawnRule::ShouldRespawn(uint64_t nowNanos) {
    // Unsigned subtraction: a time earlier than the window start wraps to a huge value and also
    // opens a new window. With the start at 0, a death at 61 s resets the count to 1; a sixth
    // death within 60 s finds the count at 5 and is refused.
    const bool windowOver = nowNanos - mWindowStart > kWindowNanos;
    if (!windowOver && mCount >= kMaxRespawns) return false;
    if (windowOver) {
        mWindowStart = nowNanos;
        mCount = 1;
    } else {
        ++mCount;
    }
    return true;
}

uint64_t HostTimeToNanos(uint64_t hostTime) {
    return Scale(hostTime, TimeBase().numer, TimeBase().denom);
}

uint64_t NanosToHostTime(uint64_t nanos) {
    return Scale(nanos, TimeBase().denom, TimeBase().numer);
}

uint64_t HostNanosNow() {
    return HostTimeToNanos(mach_absolute_time());
}

}  // namespace CMIO::DP::Sample
