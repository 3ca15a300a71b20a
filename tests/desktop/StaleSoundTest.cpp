// What the microphone node skips of the sound that waits for it, cycle by cycle (480 frames, 10 ms,
// a cycle).
#include "desktop/StaleSound.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
    const char* what;
    std::vector<uint32_t> waiting;  // before each cycle
    std::vector<uint32_t> skips;    // expected, each cycle
};

// Concatenates `times` copies of the pattern: Repeat({3480, 4440}, 2) is {3480, 4440, 3480, 4440}.
std::vector<uint32_t> Repeat(std::vector<uint32_t> pattern, size_t times) {
    std::vector<uint32_t> all;
    for (size_t i = 0; i < times; ++i)
        all.insert(all.end(), pattern.begin(), pattern.end());
    return all;
}

std::vector<uint32_t> Zeros(size_t n) {
    return std::vector<uint32_t>(n, 0);
}

TEST(StaleSound, SkipsOnlyWhatKeepsWaiting) {
    // The level never drops below 3480, which is 3000 over the 480-frame cycle; on the tenth cycle
    // (index 9) the skip leaves 3480 - 2520 = 960, one cycle plus a 480-frame margin.
    std::vector<uint32_t> floor_high = Repeat({3480, 4440}, 6);  // 3000 frames stay beneath
    std::vector<uint32_t> floor_skips = Zeros(12);
    floor_skips[9] = 3000 - 480;
    std::vector<uint32_t> burst = Repeat({960, 1440}, 10);
    burst[12] = 4800;  // one burst of 90 ms, drained by the cycles after it
    // At 11999 the cut comes at once and leaves 1440, one cycle plus 960 frames.
    std::vector<uint32_t> stall = {1440, 11999, 1440};
    const Case cases[] = {
        {"packets swing the level", Repeat({1440, 960, 1920, 480}, 10), Zeros(40)},
        {"a floor of 62 ms is cut to 10 ms once it lasted ten cycles", floor_high, floor_skips},
        {"one burst", burst, Zeros(20)},
        {"the reader stalled: a full queue is cut at once", stall, {0, 11999 - 480 - 960, 0}},
        {"a wild level counts as a stall", {4000000000u}, {4000000000u - 480 - 960}},
        {"under ten cycles the floor is not known", Repeat({3480}, 9), Zeros(9)},
        {"less than a cycle waits", {0, 100, 479}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh StaleSound, since it learns the floor from the cycles it has
        // seen.
        desktop::StaleSound stale;
        std::vector<uint32_t> got;
        for (uint32_t waiting : c.waiting)
            got.push_back(stale.Skip(waiting, 480));
        EXPECT_EQ(got, c.skips) << c.what;
    }
}

TEST(StaleSound, AfterACutTheFloorIsLearntAgain) {
    desktop::StaleSound stale;
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(stale.Skip(3480, 480), 0u);
    // The tenth cycle at 3480 cuts 2520; the next nine learn the floor again from nothing, and the
    // twentieth cuts again.
    ASSERT_EQ(stale.Skip(3480, 480), 2520u);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(stale.Skip(3480, 480), 0u) << "cycle " << i;
    EXPECT_EQ(stale.Skip(3480, 480), 2520u);
}

}  // namespace
