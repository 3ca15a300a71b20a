// Looking at recorded sound: reading the audio host's WAV, the strongest frequency and the level.
#pragma once

#include <string>
#include <vector>

namespace mictest {

// The left channel of a 32-bit float stereo WAV at 48 kHz; empty when it is not one.
std::vector<float> ReadWavLeft(const std::string& path);
// The left channel of raw interleaved float stereo.
std::vector<float> LeftOfRaw(const std::string& path);

// The frequency (Hz, 20 Hz to 4 kHz in 5 Hz steps) with the most energy in the samples.
double DominantHz(const std::vector<float>& samples, size_t first, size_t count);
double Rms(const std::vector<float>& samples, size_t first, size_t count);
float Peak(const std::vector<float>& samples);

}  // namespace mictest
