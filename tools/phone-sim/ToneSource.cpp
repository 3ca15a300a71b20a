/*
 * Advances the phase by 2π·frequency/sampleRate per sample and wraps it, so successive Fill calls
 * continue one unbroken wave.
 */
#include "ToneSource.h"

#include <cmath>
#include <numbers>

namespace phonesim {

ToneSource::ToneSource(double frequency, int sampleRate, double amplitude)
    : step_(2 * std::numbers::pi * frequency / sampleRate), amplitude_(amplitude) {}

void ToneSource::Fill(std::span<int16_t> out) {
    for (int16_t& s : out) {
        // At the default amplitude of 0.3, samples peak near ±9830.
        s = static_cast<int16_t>(std::lround(32767.0 * amplitude_ * std::sin(phase_)));
        phase_ += step_;
        if (phase_ >= 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
    }
}

}  // namespace phonesim
