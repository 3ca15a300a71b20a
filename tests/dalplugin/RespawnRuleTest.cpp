/*
 * Checks RespawnRule on nanosecond times: five deaths are answered within a 60 s window starting
 * at the constructor's time, a death exactly 60 s later still falls inside it, and any later death
 * starts a new window with count 1.
 */
#include <gtest/gtest.h>

#include "dalplugin/RespawnRule.h"

namespace {

using CMIO::DP::Sample::RespawnRule;

// Times are in nanoseconds.
constexpr uint64_t kSecond = 1'000'000'000ULL;

TEST(RespawnRule, FiveDeathsInAWindowAreAnsweredTheSixthIsNot) {
    RespawnRule rule(100 * kSecond);
    for (uint64_t i = 1; i <= 5; ++i) {
        EXPECT_TRUE(rule.ShouldRespawn(100 * kSecond + i * kSecond)) << i;
        EXPECT_EQ(rule.Count(), i);
    }
    EXPECT_FALSE(rule.ShouldRespawn(100 * kSecond + 59 * kSecond));
    EXPECT_FALSE(rule.ShouldRespawn(100 * kSecond + 60 * kSecond));  // not after the window yet
    EXPECT_EQ(rule.Count(), 5u);
}

// The new window starts at 60 s + 1 ns, so four more deaths at 61 s bring the count to 5 and the
// death at 62 s is refused.
TEST(RespawnRule, ADeathAfterTheWindowStartsANewOneWithCountOne) {
    RespawnRule rule(0);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(rule.ShouldRespawn(kSecond));
    EXPECT_TRUE(rule.ShouldRespawn(60 * kSecond + 1));
    EXPECT_EQ(rule.Count(), 1u);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(rule.ShouldRespawn(61 * kSecond));
    EXPECT_FALSE(rule.ShouldRespawn(62 * kSecond));
}

}  // namespace
