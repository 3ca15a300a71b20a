// A frame number drawn into the top band of a picture's luma plane as a row of black and white
// cells, large enough to survive lossy compression, and read back from a decoded picture.
//
// Layout: the band spans the full width and the top BandHeight(height) rows. It holds kCells
// cells of equal width: a white and a black reference cell, kNumberBits bits of the number (most
// significant first, white = 1), then kCheckBits of a check value over the number.
#pragma once

#include <cstdint>
#include <optional>

namespace framestamp {

inline constexpr int kCells = 32;
inline constexpr int kNumberBits = 24;
inline constexpr int kCheckBits = kCells - 2 - kNumberBits;
inline constexpr uint32_t kNumberMask = (1u << kNumberBits) - 1;
inline constexpr int kMinWidth = 2 * kCells;
inline constexpr int kMinHeight = 16;

// Rows at the top of the picture that the stamp occupies (0 when the picture is too small).
int BandHeight(int width, int height);

// Writes `number` modulo 2^24 into the band. Does nothing when the picture is too small.
void Write(uint8_t* luma, int stride, int width, int height, uint32_t number);

// Reads the number back; nullopt when the band is missing, too faint or fails its check.
std::optional<uint32_t> Read(const uint8_t* luma, int stride, int width, int height);

// The same from a packed YUYV 4:2:2 picture (luma in every other byte), as the segment holds it.
std::optional<uint32_t> ReadYuyv(const uint8_t* yuyv, int stride, int width, int height);

// A clock stamp: CLOCK_MONOTONIC in milliseconds modulo 2^24 (wraps every 4.6 hours). Sender and
// receiver on one machine share that clock, so the stamp's age is the true latency.
constexpr uint32_t ClockMs(uint64_t monotonic_ns) {
    return static_cast<uint32_t>(monotonic_ns / 1000000) & kNumberMask;
}
uint32_t MonotonicMs();

// Milliseconds from STAMP to NOW_MS, both clock stamps, across the wrap.
constexpr uint32_t ClockAge(uint32_t stamp, uint32_t now_ms) {
    return (now_ms - stamp) & kNumberMask;
}

}  // namespace framestamp
