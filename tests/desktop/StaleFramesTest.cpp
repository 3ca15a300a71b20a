// What the microphone node skips of the sound that waits for it.
#include "MicNode.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    uint32_t waiting, frames, skip;
};

TEST(StaleFrames, KeepsAShortMarginAndSkipsTheRest) {
    const Case cases[] = {
        {0, 480, 0},                // nothing waits
        {480, 480, 0},              // exactly this cycle
        {480 + 1920, 480, 0},       // 40 ms beyond the cycle: still in time
        {480 + 1921, 480, 961},     // just over: back to 20 ms
        {11999, 480, 10559},        // a full queue (250 ms)
        {4000000000u, 480, 10559},  // a wild level counts as a full queue
        {100, 8192, 0},             // a long quantum with little waiting
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktop::StaleFrames(c.waiting, c.frames), c.skip)
            << c.waiting << " waiting, " << c.frames << " asked";
}

}  // namespace
