/*
 * Mach timing calls on top of the monotonic clock: absolute time is its count in nanoseconds, so
 * the timebase ratio is 1/1.
 */
#include <mach/mach_time.h>

#include <ctime>

uint64_t mach_absolute_time() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
    if (!info) return KERN_INVALID_ARGUMENT;
    info->numer = 1;
    info->denom = 1;
    return KERN_SUCCESS;
}
