// Wake-ups for the picture slots' state words: the writer wakes the reader when it publishes a
// picture, so the reader's frame pump sleeps instead of polling. Works across processes (the
// words lie in the shared segment).
#pragma once

#include <chrono>
#include <cstdint>

namespace CamSharedMem {

// Wakes every thread waiting on STATE.
void WakeSlotWaiters(int32_t& state);

// Sleeps while FIRST still holds FIRST_SEEN and SECOND still holds SECOND_SEEN, for at most
// TIMEOUT. May return early (a wake-up for another reason, or no kernel support: then after
// a millisecond); the caller checks the states again.
void WaitForSlotChange(const int32_t& first, int32_t firstSeen, const int32_t& second,
                       int32_t secondSeen, std::chrono::nanoseconds timeout);

}  // namespace CamSharedMem
