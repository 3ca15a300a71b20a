// Mach absolute time on a POSIX host: ticks are nanoseconds of CLOCK_MONOTONIC, so the
// time base is 1/1.
#pragma once

#include <cstdint>

#include <mach/kern_return.h>

struct mach_timebase_info_data_t {
    uint32_t numer;
    uint32_t denom;
};
using mach_timebase_info_t = mach_timebase_info_data_t*;

uint64_t mach_absolute_time();
kern_return_t mach_timebase_info(mach_timebase_info_t info);
