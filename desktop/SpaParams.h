// The parameters our nodes offer PipeWire, built into a byte store that outlives the call that
// hands them over.
#pragma once

#include "Size.h"

#include <spa/pod/pod.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace desktop {

class SpaParams {
public:
    SpaParams() : store_(kBytes) {}
    // YUY2 at 30 fps, one format per size, the first the default.
    std::vector<const spa_pod*> VideoFormats(const std::vector<Size>& sizes);
    // Buffers for pictures of SIZE (2 to 16, one plane) and the header meta (times, flags).
    std::vector<const spa_pod*> VideoBuffers(Size size);
    // F32, 48 kHz, mono.
    std::vector<const spa_pod*> AudioFormat();

    static constexpr size_t kMaxSizes = 64;

private:
    static constexpr size_t kBytes = 32768;
    std::vector<uint8_t> store_;
};

// The size of a negotiated YUY2 video format; nullopt for anything else.
std::optional<Size> ParseVideoFormat(const spa_pod* format);

}  // namespace desktop
