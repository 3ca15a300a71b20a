/*
 * Does 128-bit division with a chosen rounding mode and turns wide results back into CMTime,
 * saturating to infinity when a value leaves 64 bits.
 */
#include "TimeMath.h"

#include <limits>

namespace tovra::cm {

Wide DivideRounded(Wide numerator, Wide denominator, CMTimeRoundingMethod method, bool* exact) {
    Wide quotient = numerator / denominator;  // truncates toward zero
    Wide remainder = numerator % denominator;
    *exact = remainder == 0;
    if (remainder == 0) return quotient;
    bool negative = numerator < 0;
    // Example: -7 / 2 gives quotient -3, remainder -1 and away -4.
    Wide away = negative ? quotient - 1 : quotient + 1;
    Wide twice = remainder < 0 ? -remainder * 2 : remainder * 2;
    switch (method) {
        case kCMTimeRoundingMethod_RoundTowardZero:
            return quotient;
        case kCMTimeRoundingMethod_RoundAwayFromZero:
            return away;
        case kCMTimeRoundingMethod_RoundTowardNegativeInfinity:
            return negative ? away : quotient;
        case kCMTimeRoundingMethod_RoundTowardPositiveInfinity:
            return negative ? quotient : away;
        case kCMTimeRoundingMethod_QuickTime:
            // Toward zero when shrinking the scale is the QuickTime rule; half away otherwise.
        default:
            // Nearest, ties away from zero: for -7 / 2, twice the remainder is 2, not below the
            // denominator 2, so the result is -4.
            return twice >= denominator ? away : quotient;
    }
}

CMTime Infinity(bool positive) {
    return positive ? kCMTimePositiveInfinity : kCMTimeNegativeInfinity;
}

CMTime MakeChecked(Wide value, CMTimeScale timescale, CMTimeEpoch epoch, bool rounded) {
    // Example: a value of 2^63 becomes positive infinity; a numeric result is marked valid and,
    // when rounded, also HasBeenRounded.
    if (value > std::numeric_limits<int64_t>::max() || value < std::numeric_limits<int64_t>::min())
        return Infinity(value > 0);
    CMTimeFlags flags = kCMTimeFlags_Valid | (rounded ? kCMTimeFlags_HasBeenRounded : 0U);
    return CMTime{static_cast<CMTimeValue>(value), timescale, flags, epoch};
}

}  // namespace tovra::cm
