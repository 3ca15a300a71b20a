/*
 * Creates a mono 48000 Hz libopus encoder at 64 kbit/s and encodes fixed 960-sample frames into
 * packets trimmed to what opus_encode wrote.
 */
#include "OpusEncoder.h"

namespace phonesim {
namespace {

constexpr int kMaxPacket = 1500;
constexpr int kBitRate = 64000;

}  // namespace

std::unique_ptr<OpusEncoder> OpusEncoder::Open(std::string& error) {
    int rc = OPUS_OK;
    ::OpusEncoder* enc = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_AUDIO, &rc);
    if (!enc || rc != OPUS_OK) {
        error = std::string("cannot create Opus encoder: ") + opus_strerror(rc);
        // The handle is destroyed here because no unique_ptr owns it yet.
        if (enc) opus_encoder_destroy(enc);
        return nullptr;
    }
    std::unique_ptr<OpusEncoder> self(new OpusEncoder(enc));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitRate));
    return self;
}

bool OpusEncoder::Encode(std::span<const int16_t> pcm, std::vector<uint8_t>& packet) {
    if (pcm.size() != kFrameSamples) return false;
    // Grows the buffer to 1500 bytes for opus_encode, then trims it to the returned length.
    packet.resize(kMaxPacket);
    const opus_int32 n =
        opus_encode(enc_.get(), pcm.data(), kFrameSamples, packet.data(), kMaxPacket);
    if (n < 0) {
        packet.clear();
        return false;
    }
    packet.resize(static_cast<size_t>(n));
    return true;
}

}  // namespace phonesim
