// CMTime arithmetic: rescaling rounds half away from zero, sums use a common timescale, and the
// non-numeric times follow their own rules.
#include <CoreMedia/CoreMedia.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Compares every field but ignores HasBeenRounded, so that a rounded result can match an exact
// expected time.
bool Same(CMTime a, CMTime b) {
    return a.value == b.value && a.timescale == b.timescale && a.epoch == b.epoch &&
           (a.flags & ~kCMTimeFlags_HasBeenRounded) == (b.flags & ~kCMTimeFlags_HasBeenRounded);
}

// Each case rescales value/from to the `to` timescale. For example, 1000/30000 s in nanoseconds is
// 33333333.33, which becomes 33333333 with the rounded flag set. 1001/30000 staying at 30000 is
// exact, so the flag is not set.
TEST(CMTime, ConvertScaleRoundsHalfAwayFromZero) {
    struct Case {
        int64_t value;
        int32_t from, to;
        int64_t expected;
        bool rounded;
    };
    const Case cases[] = {
        {1000, 30000, 1000000000, 33333333, true},  // 1/30 s in nanoseconds
        {1, 2, 1, 1, true},                         // 0.5 -> 1
        {-1, 2, 1, -1, true},                       // -0.5 -> -1
        {3, 4, 2, 2, true},                         // 1.5 -> 2
        {1, 3, 1, 0, true},                         // 0.33 -> 0
        {2, 3, 1, 1, true},                         // 0.67 -> 1
        {-2, 3, 1, -1, true},
        {33333333, 1000000000, 30000, 1000, true},
        {1001, 30000, 30000, 1001, false},
        {5, 10, 1000, 500, false},
    };
    for (const auto& c : cases) {
        CMTime out = CMTimeConvertScale(CMTimeMake(c.value, c.from), c.to,
                                        kCMTimeRoundingMethod_RoundHalfAwayFromZero);
        EXPECT_EQ(out.value, c.expected) << c.value << "/" << c.from << " -> " << c.to;
        EXPECT_EQ(out.timescale, c.to);
        EXPECT_EQ(CMTIME_HAS_BEEN_ROUNDED(out), c.rounded) << c.value << "/" << c.from;
    }
}

// −2.5 becomes −2 toward zero, −3 away from zero, −3 toward negative infinity, and −2 toward
// positive infinity.
TEST(CMTime, OtherRoundingMethods) {
    CMTime t = CMTimeMake(-5, 2);  // -2.5
    EXPECT_EQ(CMTimeConvertScale(t, 1, kCMTimeRoundingMethod_RoundTowardZero).value, -2);
    EXPECT_EQ(CMTimeConvertScale(t, 1, kCMTimeRoundingMethod_RoundAwayFromZero).value, -3);
    EXPECT_EQ(CMTimeConvertScale(t, 1, kCMTimeRoundingMethod_RoundTowardNegativeInfinity).value,
              -3);
    EXPECT_EQ(CMTimeConvertScale(t, 1, kCMTimeRoundingMethod_RoundTowardPositiveInfinity).value,
              -2);
}

// Half of INT64_MAX multiplied by 1000 cannot fit in an int64, so the result saturates to positive
// infinity. The negative case saturates to negative infinity.
TEST(CMTime, ConvertScaleOverflowBecomesInfinity) {
    CMTime huge = CMTimeMake(std::numeric_limits<int64_t>::max() / 2, 1);
    EXPECT_TRUE(
        CMTIME_IS_POSITIVE_INFINITY(CMTimeConvertScale(huge, 1000, kCMTimeRoundingMethod_Default)));
    CMTime negative = CMTimeMake(std::numeric_limits<int64_t>::min() / 2, 1);
    EXPECT_TRUE(CMTIME_IS_NEGATIVE_INFINITY(
        CMTimeConvertScale(negative, 1000, kCMTimeRoundingMethod_Default)));
}

// 1/30 + 1/20 is 2/60 + 3/60 = 5/60. Likewise, 1/2 − 1/3 is 3/6 − 2/6 = 1/6. The two large
// timescales multiply to more than an int32 holds.
TEST(CMTime, AddUsesTheLeastCommonTimescale) {
    CMTime sum = CMTimeAdd(CMTimeMake(1, 30), CMTimeMake(1, 20));
    EXPECT_EQ(sum.timescale, 60);
    EXPECT_EQ(sum.value, 5);
    CMTime same = CMTimeAdd(CMTimeMake(1000, 30000), CMTimeMake(3000, 30000));
    EXPECT_TRUE(Same(same, CMTimeMake(4000, 30000)));
    EXPECT_TRUE(Same(CMTimeSubtract(CMTimeMake(1, 2), CMTimeMake(1, 3)), CMTimeMake(1, 6)));
    // Timescales whose common multiple does not fit: the larger one, rounded.
    CMTime rounded = CMTimeAdd(CMTimeMake(1, 1000000007), CMTimeMake(1, 999999937));
    EXPECT_EQ(rounded.timescale, 1000000007);
    EXPECT_TRUE(CMTIME_HAS_BEEN_ROUNDED(rounded));
}

// An invalid operand makes the sum invalid. Indefinite beats a number, and infinity beats a
// number. Opposite infinities give invalid, and so do different epochs (1 and 0). INT64_MAX + 1
// overflows to positive infinity.
TEST(CMTime, NonNumericTimesInSums) {
    CMTime one = CMTimeMake(1, 1);
    EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeAdd(kCMTimeInvalid, one)));
    EXPECT_TRUE(CMTIME_IS_INDEFINITE(CMTimeAdd(kCMTimeIndefinite, one)));
    EXPECT_TRUE(CMTIME_IS_POSITIVE_INFINITY(CMTimeAdd(kCMTimePositiveInfinity, one)));
    EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeAdd(kCMTimePositiveInfinity, kCMTimeNegativeInfinity)));
    EXPECT_TRUE(CMTIME_IS_NEGATIVE_INFINITY(CMTimeSubtract(one, kCMTimePositiveInfinity)));
    EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeAdd(CMTimeMakeWithEpoch(1, 1, 1), one)));
    CMTime max = CMTimeMake(std::numeric_limits<int64_t>::max(), 1);
    EXPECT_TRUE(CMTIME_IS_POSITIVE_INFINITY(CMTimeAdd(max, one)));
}

// 1/30 s at 30000 is 1000. 0.25 s at timescale 2 is 0.5, which rounds to 1. NaN gives invalid.
// 1e300 s in nanoseconds cannot fit, so it becomes positive infinity.
TEST(CMTime, MakeWithSecondsRoundsHalfAwayFromZero) {
    CMTime t = CMTimeMakeWithSeconds(1.0 / 30.0, 30000);
    EXPECT_EQ(t.value, 1000);
    EXPECT_EQ(t.timescale, 30000);
    EXPECT_EQ(CMTimeMakeWithSeconds(0.25, 2).value, 1);    // 0.5 -> 1
    EXPECT_EQ(CMTimeMakeWithSeconds(-0.25, 2).value, -1);  // -0.5 -> -1
    EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMakeWithSeconds(NAN, 10)));
    EXPECT_TRUE(CMTIME_IS_POSITIVE_INFINITY(CMTimeMakeWithSeconds(1e300, 1000000000)));
    EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMTimeMake(3, 2)), 1.5);
}

// The array is in ascending order, so comparing i with j must give the sign of i − j. Invalid
// sorts above positive infinity, and indefinite sorts between the numbers and positive infinity.
// Comparison works across timescales: 1/2 equals 500/1000.
TEST(CMTime, CompareOrdersAllKinds) {
    CMTime ordered[] = {kCMTimeNegativeInfinity, CMTimeMake(-1, 1), CMTimeMake(1, 3),
                        CMTimeMake(1, 2),        kCMTimeIndefinite, kCMTimePositiveInfinity,
                        kCMTimeInvalid};
    for (size_t i = 0; i < std::size(ordered); ++i)
        for (size_t j = 0; j < std::size(ordered); ++j)
            EXPECT_EQ(CMTimeCompare(ordered[i], ordered[j]), i < j   ? -1
                                                             : i > j ? 1
                                                                     : 0)
                << i << " vs " << j;
    EXPECT_EQ(CMTimeCompare(CMTimeMake(1, 2), CMTimeMake(500, 1000)), 0);
}

// 1000/30000 × 4 is 4000/30000. 10 × 1/4 is 2.5, which rounds half away to 3. A zero divisor gives
// invalid. 10 × 0.25 is also 2.5, which gives 3.
TEST(CMTime, MultiplyAndRatio) {
    EXPECT_TRUE(Same(CMTimeMultiply(CMTimeMake(1000, 30000), 4), CMTimeMake(4000, 30000)));
    EXPECT_EQ(CMTimeMultiplyByRatio(CMTimeMake(10, 1), 1, 4).value, 3);  // 2.5 -> 3
    EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMultiplyByRatio(CMTimeMake(10, 1), 1, 0)));
    EXPECT_EQ(CMTimeMultiplyByFloat64(CMTimeMake(10, 1), 0.25).value, 3);
}

}  // namespace
