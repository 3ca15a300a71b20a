// Rational times: value / timescale seconds, with flags for invalid, infinite and indefinite.
#pragma once

#include <CoreMedia/CMBase.h>

using CMTimeValue = int64_t;
using CMTimeScale = int32_t;
using CMTimeEpoch = int64_t;
using CMTimeFlags = uint32_t;

enum : CMTimeFlags {
    kCMTimeFlags_Valid = 1U << 0,
    kCMTimeFlags_HasBeenRounded = 1U << 1,
    kCMTimeFlags_PositiveInfinity = 1U << 2,
    kCMTimeFlags_NegativeInfinity = 1U << 3,
    kCMTimeFlags_Indefinite = 1U << 4,
    kCMTimeFlags_ImpliedValueFlagsMask =
        kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite,
};

inline constexpr CMTimeScale kCMTimeMaxTimescale = 0x7fffffffL;

struct CMTime {
    CMTimeValue value;
    CMTimeScale timescale;
    CMTimeFlags flags;
    CMTimeEpoch epoch;
};
static_assert(sizeof(CMTime) == 24);
static_assert(offsetof(CMTime, timescale) == 8);
static_assert(offsetof(CMTime, flags) == 12);
static_assert(offsetof(CMTime, epoch) == 16);

using CMTimeRoundingMethod = uint32_t;
enum : CMTimeRoundingMethod {
    kCMTimeRoundingMethod_RoundHalfAwayFromZero = 1,
    kCMTimeRoundingMethod_RoundTowardZero = 2,
    kCMTimeRoundingMethod_RoundAwayFromZero = 3,
    kCMTimeRoundingMethod_QuickTime = 4,
    kCMTimeRoundingMethod_RoundTowardNegativeInfinity = 5,
    kCMTimeRoundingMethod_RoundTowardPositiveInfinity = 6,
    kCMTimeRoundingMethod_Default = kCMTimeRoundingMethod_RoundHalfAwayFromZero,
};

inline constexpr bool CMTIME_IS_VALID(CMTime time) {
    return (time.flags & kCMTimeFlags_Valid) != 0;
}
inline constexpr bool CMTIME_IS_INVALID(CMTime time) {
    return !CMTIME_IS_VALID(time);
}
inline constexpr bool CMTIME_IS_POSITIVE_INFINITY(CMTime time) {
    return CMTIME_IS_VALID(time) && (time.flags & kCMTimeFlags_PositiveInfinity) != 0;
}
inline constexpr bool CMTIME_IS_NEGATIVE_INFINITY(CMTime time) {
    return CMTIME_IS_VALID(time) && (time.flags & kCMTimeFlags_NegativeInfinity) != 0;
}
inline constexpr bool CMTIME_IS_INDEFINITE(CMTime time) {
    return CMTIME_IS_VALID(time) && (time.flags & kCMTimeFlags_Indefinite) != 0;
}
inline constexpr bool CMTIME_IS_NUMERIC(CMTime time) {
    return (time.flags & (kCMTimeFlags_Valid | kCMTimeFlags_ImpliedValueFlagsMask)) ==
           kCMTimeFlags_Valid;
}
inline constexpr bool CMTIME_HAS_BEEN_ROUNDED(CMTime time) {
    return CMTIME_IS_NUMERIC(time) && (time.flags & kCMTimeFlags_HasBeenRounded) != 0;
}

extern "C" {
extern const CMTime kCMTimeInvalid;
extern const CMTime kCMTimeIndefinite;
extern const CMTime kCMTimePositiveInfinity;
extern const CMTime kCMTimeNegativeInfinity;
extern const CMTime kCMTimeZero;

CMTime CMTimeMake(int64_t value, int32_t timescale);
CMTime CMTimeMakeWithEpoch(int64_t value, int32_t timescale, int64_t epoch);
// Rounds half away from zero; marks the result rounded when it is not exact.
CMTime CMTimeMakeWithSeconds(Float64 seconds, int32_t preferred_timescale);
Float64 CMTimeGetSeconds(CMTime time);
// Changes the timescale with the given rounding; an overflow yields an infinity.
CMTime CMTimeConvertScale(CMTime time, int32_t new_timescale, CMTimeRoundingMethod method);
// Sum and difference in the least common multiple of the timescales when it fits, otherwise in
// the larger timescale (rounded). An infinity and its opposite give kCMTimeInvalid.
CMTime CMTimeAdd(CMTime lhs, CMTime rhs);
CMTime CMTimeSubtract(CMTime lhs, CMTime rhs);
CMTime CMTimeMultiply(CMTime time, int32_t multiplier);
CMTime CMTimeMultiplyByFloat64(CMTime time, Float64 multiplier);
CMTime CMTimeMultiplyByRatio(CMTime time, int32_t multiplier, int32_t divisor);
// Order: -infinity < numbers (by epoch, then value) < indefinite < +infinity < invalid.
int32_t CMTimeCompare(CMTime time1, CMTime time2);
CMTime CMTimeMinimum(CMTime time1, CMTime time2);
CMTime CMTimeMaximum(CMTime time1, CMTime time2);
CMTime CMTimeAbsoluteValue(CMTime time);
}

inline bool CMTIME_COMPARE_INLINE_EQ(CMTime a, CMTime b) {
    return CMTimeCompare(a, b) == 0;
}

struct CMSampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
};
static_assert(sizeof(CMSampleTimingInfo) == 72);

extern "C" {
extern const CMSampleTimingInfo kCMTimingInfoInvalid;
}
