/*
 * Implements the CMTime C calls. Any invalid, indefinite or infinite operand is handled first, by
 * NonNumericSum, by ScaleBy's first branch or by Rank, so the arithmetic that follows sees only
 * valid finite times. Products are formed in Wide, divided with DivideRounded, and passed to
 * MakeChecked together with a rounded flag. That flag is sticky: a result counts as rounded if any
 * input was rounded or if its own division or round() was inexact.
 */
#include <CoreMedia/CMTime.h>

#include "TimeMath.h"

#include <cmath>
#include <limits>
#include <numeric>

using tovra::cm::DivideRounded;
using tovra::cm::Infinity;
using tovra::cm::MakeChecked;
using tovra::cm::Wide;

namespace {

// Reads the raw flag rather than calling CMTIME_HAS_BEEN_ROUNDED. Every caller has already made
// sure its operand is numeric.
bool WasRounded(CMTime time) {
    return (time.flags & kCMTimeFlags_HasBeenRounded) != 0;
}

// Rank of the non-numeric kinds in the comparison order; numbers are 1.
int Rank(CMTime time) {
    // Invalid is tested first because an invalid time may still carry other flag bits. The ranks
    // give the order -infinity 0 < numbers 1 < indefinite 2 < +infinity 3 < invalid 4.
    if (CMTIME_IS_INVALID(time)) return 4;
    if (time.flags & kCMTimeFlags_PositiveInfinity) return 3;
    if (time.flags & kCMTimeFlags_Indefinite) return 2;
    if (time.flags & kCMTimeFlags_NegativeInfinity) return 0;
    return 1;
}

// The common result of two non-numeric (or mixed) operands of an addition; SIGN is +1 or -1 for
// the right-hand side.
CMTime NonNumericSum(CMTime lhs, CMTime rhs, int sign) {
    // Invalid wins over indefinite, and indefinite wins over any infinity.
    if (CMTIME_IS_INVALID(lhs) || CMTIME_IS_INVALID(rhs)) return kCMTimeInvalid;
    if (CMTIME_IS_INDEFINITE(lhs) || CMTIME_IS_INDEFINITE(rhs)) return kCMTimeIndefinite;
    int left = CMTIME_IS_POSITIVE_INFINITY(lhs) ? 1 : CMTIME_IS_NEGATIVE_INFINITY(lhs) ? -1 : 0;
    // Subtraction flips the sign of the right-hand infinity. So +inf - +inf gives left 1 and right
    // -1, which is invalid; +inf + +inf gives +inf; and 5 - (-inf) gives right +1, which is +inf.
    int right = CMTIME_IS_POSITIVE_INFINITY(rhs)   ? sign
                : CMTIME_IS_NEGATIVE_INFINITY(rhs) ? -sign
                                                   : 0;
    if (left != 0 && right != 0 && left != right) return kCMTimeInvalid;
    // At least one side is an infinity here, because the invalid and indefinite cases have already
    // returned.
    return Infinity((left != 0 ? left : right) > 0);
}

// For 600 and 1000 the LCM is 3000. When the LCM would pass kCMTimeMaxTimescale, the larger
// timescale is used and the division below may round.
CMTimeScale SumTimescale(CMTimeScale a, CMTimeScale b) {
    if (a == b) return a;
    int64_t lcm = std::lcm(int64_t{a}, int64_t{b});
    return lcm <= kCMTimeMaxTimescale ? static_cast<CMTimeScale>(lcm) : std::max(a, b);
}

CMTime Combine(CMTime lhs, CMTime rhs, int sign) {
    if (!CMTIME_IS_NUMERIC(lhs) || !CMTIME_IS_NUMERIC(rhs)) return NonNumericSum(lhs, rhs, sign);
    // Times in different epochs cannot be combined, so they give invalid rather than a number.
    if (lhs.epoch != rhs.epoch) return kCMTimeInvalid;
    CMTimeScale scale = SumTimescale(lhs.timescale, rhs.timescale);
    // Exact sum over lhs.timescale * rhs.timescale, then brought to SCALE.
    Wide numerator = Wide{lhs.value} * rhs.timescale + sign * Wide{rhs.value} * lhs.timescale;
    bool exact = true;
    Wide value = DivideRounded(numerator * scale, Wide{lhs.timescale} * rhs.timescale,
                               kCMTimeRoundingMethod_RoundHalfAwayFromZero, &exact);
    return MakeChecked(value, scale, lhs.epoch, !exact || WasRounded(lhs) || WasRounded(rhs));
}

CMTime ScaleBy(CMTime time, Wide multiplier, Wide divisor) {
    if (!CMTIME_IS_NUMERIC(time)) {
        if (CMTIME_IS_INVALID(time) || CMTIME_IS_INDEFINITE(time)) return time;
        // Zero times an infinity has no sign, so the result is invalid.
        if (multiplier == 0) return kCMTimeInvalid;
        // The infinity's sign flips when multiplier and divisor differ in sign: +inf times -2
        // gives -inf.
        bool positive = CMTIME_IS_POSITIVE_INFINITY(time) == ((multiplier > 0) == (divisor > 0));
        return Infinity(positive);
    }
    // The sign is moved from the divisor onto the multiplier, so DivideRounded always sees a
    // positive divisor.
    if (divisor < 0) {
        divisor = -divisor;
        multiplier = -multiplier;
    }
    bool exact = true;
    // The timescale is kept. 3/10 times 1/2 is 1.5/10, which rounds half away from zero to 2/10
    // and is marked rounded.
    Wide value = DivideRounded(Wide{time.value} * multiplier, divisor,
                               kCMTimeRoundingMethod_RoundHalfAwayFromZero, &exact);
    return MakeChecked(value, time.timescale, time.epoch, !exact || WasRounded(time));
}

}  // namespace

extern "C" {

// All zero, so the Valid flag is absent.
const CMTime kCMTimeInvalid = {0, 0, 0, 0};
const CMTime kCMTimeIndefinite = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};
const CMTime kCMTimePositiveInfinity = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity,
                                        0};
const CMTime kCMTimeNegativeInfinity = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity,
                                        0};
const CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};
const CMSampleTimingInfo kCMTimingInfoInvalid = {kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};

CMTime CMTimeMake(int64_t value, int32_t timescale) {
    return CMTimeMakeWithEpoch(value, timescale, 0);
}

CMTime CMTimeMakeWithEpoch(int64_t value, int32_t timescale, int64_t epoch) {
    // Only the timescale is checked; any value, negative included, is accepted.
    if (timescale <= 0) return kCMTimeInvalid;
    return CMTime{value, timescale, kCMTimeFlags_Valid, epoch};
}

CMTime CMTimeMakeWithSeconds(Float64 seconds, int32_t preferred_timescale) {
    if (std::isnan(seconds) || preferred_timescale <= 0) return kCMTimeInvalid;
    if (std::isinf(seconds)) return Infinity(seconds > 0);
    double scaled = seconds * preferred_timescale;
    // 1.5 seconds at timescale 1 becomes 2/1, marked rounded because rounded != scaled.
    double rounded = std::round(scaled);  // half away from zero
    // A rounded value outside this range cannot be cast to Wide, so it becomes an infinity of its
    // own sign.
    if (rounded >= 9.2233720368547758e18 || rounded < -9.2233720368547758e18)
        return Infinity(rounded > 0);
    return MakeChecked(static_cast<Wide>(rounded), preferred_timescale, 0, rounded != scaled);
}

Float64 CMTimeGetSeconds(CMTime time) {
    // The epoch is ignored, so equal seconds in different epochs give the same number.
    if (CMTIME_IS_NUMERIC(time)) return static_cast<double>(time.value) / time.timescale;
    if (CMTIME_IS_POSITIVE_INFINITY(time)) return INFINITY;
    if (CMTIME_IS_NEGATIVE_INFINITY(time)) return -INFINITY;
    // Invalid and indefinite times have no seconds and give NaN.
    return NAN;
}

CMTime CMTimeConvertScale(CMTime time, int32_t new_timescale, CMTimeRoundingMethod method) {
    // Non-numeric times come back unchanged before new_timescale is checked, so a bad timescale
    // leaves an infinity as it is.
    if (!CMTIME_IS_NUMERIC(time)) return time;
    if (new_timescale <= 0) return kCMTimeInvalid;
    if (time.timescale == new_timescale) return time;
    bool exact = true;
    Wide value = DivideRounded(Wide{time.value} * new_timescale, time.timescale, method, &exact);
    return MakeChecked(value, new_timescale, time.epoch, !exact || WasRounded(time));
}

CMTime CMTimeAdd(CMTime lhs, CMTime rhs) {
    return Combine(lhs, rhs, 1);
}

CMTime CMTimeSubtract(CMTime lhs, CMTime rhs) {
    return Combine(lhs, rhs, -1);
}

CMTime CMTimeMultiply(CMTime time, int32_t multiplier) {
    return ScaleBy(time, multiplier, 1);
}

CMTime CMTimeMultiplyByRatio(CMTime time, int32_t multiplier, int32_t divisor) {
    if (divisor == 0) return kCMTimeInvalid;
    return ScaleBy(time, multiplier, divisor);
}

CMTime CMTimeMultiplyByFloat64(CMTime time, Float64 multiplier) {
    if (std::isnan(multiplier)) return kCMTimeInvalid;
    // Only the multiplier's sign reaches ScaleBy here, so 0.0 counts as +1 and an infinity stays
    // infinite, whereas CMTimeMultiply by 0 gives invalid.
    if (!CMTIME_IS_NUMERIC(time)) return ScaleBy(time, multiplier < 0 ? -1 : 1, 1);
    double scaled = static_cast<double>(time.value) * multiplier;
    double rounded = std::round(scaled);
    // Written as a negated range so that a NaN rounded value also falls into the infinity branch.
    if (!(rounded < 9.2233720368547758e18 && rounded >= -9.2233720368547758e18))
        return Infinity(rounded > 0);
    return MakeChecked(static_cast<Wide>(rounded), time.timescale, time.epoch,
                       rounded != scaled || WasRounded(time));
}

int32_t CMTimeCompare(CMTime time1, CMTime time2) {
    int rank1 = Rank(time1), rank2 = Rank(time2);
    if (rank1 != rank2) return rank1 < rank2 ? -1 : 1;
    // Two non-numeric times of the same kind compare equal.
    if (rank1 != 1) return 0;
    if (time1.epoch != time2.epoch) return time1.epoch < time2.epoch ? -1 : 1;
    // Cross-multiplying compares without a common timescale: 1/2 against 2/3 becomes 3 against 4,
    // giving -1.
    Wide left = Wide{time1.value} * time2.timescale;
    Wide right = Wide{time2.value} * time1.timescale;
    return left < right ? -1 : left > right ? 1 : 0;
}

CMTime CMTimeMinimum(CMTime time1, CMTime time2) {
    // On a tie, time1 is returned.
    return CMTimeCompare(time1, time2) <= 0 ? time1 : time2;
}

CMTime CMTimeMaximum(CMTime time1, CMTime time2) {
    return CMTimeCompare(time1, time2) >= 0 ? time1 : time2;
}

CMTime CMTimeAbsoluteValue(CMTime time) {
    // +infinity, indefinite and invalid pass through the next line unchanged.
    if (CMTIME_IS_NEGATIVE_INFINITY(time)) return kCMTimePositiveInfinity;
    if (!CMTIME_IS_NUMERIC(time) || time.value >= 0) return time;
    // The value is negated as Wide, not as int64_t, before MakeChecked sees it.
    return MakeChecked(-Wide{time.value}, time.timescale, time.epoch, WasRounded(time));
}
}
