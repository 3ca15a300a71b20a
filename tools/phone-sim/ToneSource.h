// The simulated microphone: a continuous sine tone.
#pragma once

#include <cstdint>
#include <span>

namespace phonesim {

class ToneSource {
public:
    ToneSource(double frequency, int sampleRate, double amplitude = 0.3);

    // Fills the next samples, continuing the phase of the previous call.
    void Fill(std::span<int16_t> out);

private:
    double step_;
    double amplitude_;
    double phase_ = 0;
};

}  // namespace phonesim
