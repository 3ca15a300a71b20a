// Feeds arbitrary bytes to the decoder and drains every frame it produced.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/CGif.h"

// Small budgets: every limit is still reached, at a small fraction of the work per input that a
// 4096 x 4096 screen costs.
constexpr GifLimits kFuzzLimits{256, size_t{1} << 17, size_t{1} << 14};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CGif gif(kFuzzLimits);
    if (!gif.Open(data, size)) return 0;
    std::vector<uint8_t> frame(static_cast<size_t>(gif.width) * gif.height * 4);
    int32_t last = 0;
    while (gif.GetFrame(frame.data(), frame.size())) {
        if (gif.elapsed < last) __builtin_trap();  // delays are never negative
        last = gif.elapsed;
    }
    if (!gif.frames.empty()) __builtin_trap();
    return 0;
}
