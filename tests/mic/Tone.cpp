/*
 * Analyses recorded audio taken as interleaved stereo 32-bit floats at 48 kHz. Both the raw and
 * the WAV readers keep only the left channel, and DominantHz, Rms and Peak measure it. DominantHz
 * scans a 5 Hz grid of Goertzel powers.
 */
#include "Tone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace mictest {

namespace {

constexpr double kRate = 48000.0;

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> Left(const uint8_t* data, size_t bytes) {
    // Each frame is 8 bytes and the left sample is its first float; a trailing partial frame is
    // dropped.
    std::vector<float> left(bytes / 8);
    for (size_t i = 0; i < left.size(); ++i)
        std::memcpy(&left[i], data + 8 * i, 4);
    return left;
}

// Little-endian, as in WAV headers.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// Energy at one frequency (Goertzel).
double Power(const std::vector<float>& s, size_t first, size_t count, double hz) {
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / kRate);
    double s1 = 0, s2 = 0;
    for (size_t i = first; i < first + count; ++i) {
        const double s0 = s[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude at hz over the window.
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

}  // namespace

std::vector<float> ReadWavLeft(const std::string& path) {
    const std::vector<uint8_t> b = ReadAll(path);
    // Only the canonical 44-byte layout, with the data chunk at offset 36, is accepted; any other
    // layout yields an empty vector.
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVEfmt ", 8) != 0 || std::memcmp(b.data() + 36, "data", 4))
        return {};
    // Format tag 3 (IEEE float), 2 channels, 48000 Hz, 32 bits per sample.
    const bool floatStereo48k = (b[20] | b[21] << 8) == 3 && (b[22] | b[23] << 8) == 2 &&
                                U32(b, 24) == 48000 && (b[34] | b[35] << 8) == 32;
    if (!floatStereo48k) return {};
    // The declared data size is capped at the bytes actually present.
    const size_t bytes = std::min<size_t>(U32(b, 40), b.size() - 44);
    return Left(b.data() + 44, bytes);
}

std::vector<float> LeftOfRaw(const std::string& path) {
    const std::vector<uint8_t> b = ReadAll(path);
    return Left(b.data(), b.size());
}

double DominantHz(const std::vector<float>& samples, size_t first, size_t count) {
    double best = 0, bestHz = 0;
    // Each result is a grid value such as 440, so callers can compare it exactly; ties keep the
    // lower frequency, and if every power is zero the result is 0.
    for (double hz = 20; hz <= 4000; hz += 5) {
        const double p = Power(samples, first, count, hz);
        if (p > best) {
            best = p;
            bestHz = hz;
        }
    }
    return bestHz;
}

double Rms(const std::vector<float>& samples, size_t first, size_t count) {
    double sum = 0;
    for (size_t i = first; i < first + count; ++i)
        sum += double(samples[i]) * samples[i];
    // An empty window gives 0 instead of dividing by zero.
    return count ? std::sqrt(sum / double(count)) : 0;
}

float Peak(const std::vector<float>& samples) {
    float peak = 0;
    for (float v : samples)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

}  // namespace mictest
