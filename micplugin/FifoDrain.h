// Draining the segment's audio FIFO into one input cycle's stereo buffer, and the latency
// trimming that keeps the FIFO near 200 ms: while the lowest fill level of the last 100 cycles
// stays above that, one sample in every `step` is dropped.
#pragma once

#include <cstdint>

#include "shared/CamSharedMem.h"

namespace micplugin {

inline constexpr int kFillHistory = 100;

// The drop step for the lowest fill level (bytes) of the last cycles; 0 when no trimming is due.
uint32_t TrimStep(uint32_t lowestFillBytes);

// A fill level read from the segment, made safe to use: at most the FIFO's limit, whole samples.
inline uint32_t ClampFill(uint32_t bytes) {
    if (bytes > CamSharedMem::kAudioMaxBytes) bytes = CamSharedMem::kAudioMaxBytes;
    return bytes & ~3u;
}

// Takes samples from the front of the FIFO into out (frames × 2 floats, both channels alike),
// dropping each sample whose count is a multiple of step (step 0: none), and removes what it
// took. Frames left over are silence. The caller holds the segment's mutex. Returns the number
// of samples taken.
uint32_t DrainFifo(CamSharedMem::Segment& seg, float* out, uint32_t frames, uint32_t step);

}  // namespace micplugin
