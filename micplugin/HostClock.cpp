/*
 * Holds a replaceable pair of clock functions. It reads host time from them and derives host ticks
 * per 48 kHz frame from the timebase.
 */
#include "HostClock.h"

#include "DriverIds.h"

namespace micplugin {

namespace {
HostClock gClock{mach_absolute_time, mach_timebase_info};
}  // namespace

HostClock SetHostClock(HostClock clock) {
    const HostClock previous = gClock;
    // A null member falls back to Mach time, so gClock never holds a null function.
    gClock.now = clock.now ? clock.now : mach_absolute_time;
    gClock.timebase = clock.timebase ? clock.timebase : mach_timebase_info;
    return previous;
}

uint64_t HostNow() {
    return gClock.now();
}

double HostTicksPerFrame() {
    mach_timebase_info_data_t info{};
    // A failed timebase call or a zero numerator falls back to 1/1. That gives 1e9 ÷ 48000 ≈
    // 20833.3 ticks per frame; a 125/3 timebase gives 500.
    if (gClock.timebase(&info) != KERN_SUCCESS || info.numer == 0) info = {1, 1};
    return double(info.denom) / double(info.numer) * 1e9 / kSampleRate;
}

}  // namespace micplugin
