// The host clock the driver's time line runs on: Mach time unless a test injects another.
#pragma once

#include <mach/mach_time.h>

#include <cstdint>

namespace micplugin {

struct HostClock {
    uint64_t (*now)();
    kern_return_t (*timebase)(mach_timebase_info_t info);
};

// Installs a clock (null members: Mach time) and returns the previous one.
HostClock SetHostClock(HostClock clock);
uint64_t HostNow();
// Host ticks per frame at the device's rate: (denominator ÷ numerator) × 10⁹ ÷ 48000.
double HostTicksPerFrame();

}  // namespace micplugin
