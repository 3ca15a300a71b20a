// Decoder for the small animated GIFs shown in the idle picture: decodes a whole file from memory
// into fully composed RGBA frames and hands them out one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// One composed frame: RGBA, 8 bits a channel, rows top-down, no padding.
struct C_Image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;
    int32_t delay = 0;  // display time in milliseconds

    void Init(int w, int h);
};

// Bounds on the work one file may make the decoder do.
struct GifLimits {
    // Largest logical screen accepted; a header asking for more is rejected.
    int maxSide = 4096;
    // Budget for all composed frames together; decoding stops at the first frame past it.
    size_t maxFrameBytes = size_t{128} << 20;
    // Budget for all image pixels decoded (before clipping), against files that expand forever.
    size_t maxDecodedPixels = size_t{64} << 20;
};

class CGif {
public:
    static constexpr int kMaxSide = GifLimits{}.maxSide;
    static constexpr size_t kMaxFrameBytes = GifLimits{}.maxFrameBytes;
    static constexpr size_t kMaxDecodedPixels = GifLimits{}.maxDecodedPixels;

    CGif() = default;
    explicit CGif(const GifLimits& limits) : mLimits(limits) {}

    // Decodes the whole image; false when the bytes do not start with "GIF" or the screen is
    // larger than the limits' side. Damaged or truncated data still yields the frames it
    // describes.
    bool Open(const uint8_t* data, size_t size);

    // Copies the first remaining frame (width x height x 4 bytes) to dst and drops it. False when
    // no frame is left or size is too small; the frame is then kept.
    bool GetFrame(uint8_t* dst, size_t size);

    int32_t width = 0;
    int32_t height = 0;
    std::deque<C_Image> frames;
    int32_t elapsed = 0;    // milliseconds: sum of the delays of the frames taken so far
    double duration = 0.0;  // seconds: sum of the delays of all decoded frames

    const GifLimits& limits() const { return mLimits; }

private:
    GifLimits mLimits;
};
