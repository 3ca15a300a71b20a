// libopus encoder for the phone's microphone: 48000 Hz, one channel, 20 ms packets.
#pragma once

#include <opus/opus.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace phonesim {

class OpusEncoder {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kFrameSamples = 960;  // 20 ms

    static std::unique_ptr<OpusEncoder> Open(std::string& error);

    // Encodes exactly kFrameSamples samples into one packet; false on an encoder error.
    bool Encode(std::span<const int16_t> pcm, std::vector<uint8_t>& packet);

private:
    struct Destroy {
        void operator()(::OpusEncoder* e) const { opus_encoder_destroy(e); }
    };

    explicit OpusEncoder(::OpusEncoder* enc) : enc_(enc) {}

    std::unique_ptr<::OpusEncoder, Destroy> enc_;
};

}  // namespace phonesim
