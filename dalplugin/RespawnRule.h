// How often a dead assistant is started again: at most five times within a 60-second window
// of host time; the window starts when the plug-in is made and again at the first death after
// it has run out.
#pragma once

#include <cstdint>

namespace CMIO::DP::Sample {

class RespawnRule {
public:
    static constexpr uint64_t kWindowNanos = 60'000'000'000ULL;
    static constexpr uint32_t kMaxRespawns = 5;

    explicit RespawnRule(uint64_t nowNanos) : mWindowStart(nowNanos) {}

    // Called for each death: true when the assistant is to be started again (the death is
    // counted), false when it has died too often in this window.
    bool ShouldRespawn(uint64_t nowNanos);

    uint32_t Count() const { return mCount; }

private:
    uint64_t mWindowStart;
    uint32_t mCount = 0;
};

// Host time in nanoseconds (ticks scaled by the host time base with a 128-bit product).
uint64_t HostTimeToNanos(uint64_t hostTime);
uint64_t NanosToHostTime(uint64_t nanos);
uint64_t HostNanosNow();

}  // namespace CMIO::DP::Sample
