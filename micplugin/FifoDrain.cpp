#include "FifoDrain.h"

#include <cstring>

namespace micplugin {

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kTargetMs = 200;
constexpr uint32_t kLevelCap = 1000000;

}  // namespace

uint32_t TrimStep(uint32_t lowestFillBytes) {
    const uint32_t m = lowestFillBytes < kLevelCap ? lowestFillBytes : kLevelCap;
    // m × 250 / 48000 is the level in whole ms (4 bytes a sample, 48 samples a ms).
    if (uint64_t(m) * 250 < uint64_t(kTargetMs + 1) * kRate) return 0;
    const uint32_t ms = uint32_t(uint64_t(m) * 250 / kRate);
    const uint32_t excess = (ms - kTargetMs) * kRate / 1000;  // samples above 200 ms
    const uint32_t step = kRate / excess;
    return step <= 1 ? 2 : step;
}

uint32_t DrainFifo(CamSharedMem::Segment& seg, float* out, uint32_t frames, uint32_t step) {
    const uint32_t available = ClampFill(seg.audioBytes) / 4;
    const float* in = seg.audioSamples;
    uint32_t taken = 0, written = 0;
    // Counts down to the next dropped sample (the first one is dropped); no division per sample.
    uint32_t untilDrop = 0;
    while (taken < available && written < frames) {
        const float sample = in[taken++];
        if (step != 0 && untilDrop-- == 0) {
            untilDrop = step - 1;
            continue;
        }
        out[2 * written] = sample;
        out[2 * written + 1] = sample;
        ++written;
    }
    std::memset(out + 2 * written, 0, size_t(frames - written) * 2 * sizeof(float));
    std::memmove(seg.audioSamples, seg.audioSamples + taken,
                 size_t(available - taken) * sizeof(float));
    seg.audioBytes = (available - taken) * 4;
    return taken;
}

}  // namespace micplugin
