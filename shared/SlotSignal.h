// Wake-ups for the picture slots' state words: the writer wakes the reader when it publishes a
// picture, so the reader's frame pump sleeps instead of polling. Works across processes (the
// words lie in the shared segment).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace CamSharedMem {

// Wakes every thread waiting on STATE.
void WakeSlotWaiters(int32_t& state);

// Wakes a waiter's own STOP word (a word of this process, see WaitForSlotChange).
void WakeStopWaiter(std::atomic<int32_t>& stop);

enum class SlotWake {
    kWoken,     // somebody woke one of the slots' words
    kTimedOut,  // TIMEOUT passed
    kOther,     // STOP was woken, a word had already changed, a signal, no kernel support
};

// Sleeps while FIRST still holds FIRST_SEEN, SECOND still holds SECOND_SEEN and STOP (when
// given) holds 0, for at most TIMEOUT. Without kernel support it sleeps a millisecond at most;
// the caller checks the states again in every case.
SlotWake WaitForSlotChange(const int32_t& first, int32_t firstSeen, const int32_t& second,
                           int32_t secondSeen, std::chrono::nanoseconds timeout,
                           const std::atomic<int32_t>* stop = nullptr);

}  // namespace CamSharedMem
