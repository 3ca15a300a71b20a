// libopus decoder for the phone's 48000 Hz mono packets.
#pragma once

#include <opus/opus.h>

#include <cstdint>
#include <span>
#include <vector>

namespace phonetest {

class OpusPacketDecoder {
public:
    OpusPacketDecoder() {
        int rc = 0;
        dec_ = opus_decoder_create(48000, 1, &rc);
    }
    ~OpusPacketDecoder() {
        if (dec_) opus_decoder_destroy(dec_);
    }
    OpusPacketDecoder(const OpusPacketDecoder&) = delete;
    OpusPacketDecoder& operator=(const OpusPacketDecoder&) = delete;

    // Decoded samples, or an empty vector on a decode error.
    std::vector<int16_t> Decode(std::span<const uint8_t> packet) {
        std::vector<int16_t> pcm(5760);
        const int n =
            opus_decode(dec_, packet.data(), opus_int32(packet.size()), pcm.data(), 5760, 0);
        pcm.resize(n > 0 ? size_t(n) : 0);
        return pcm;
    }

private:
    OpusDecoder* dec_ = nullptr;
};

}  // namespace phonetest
