/*
 * Writes 32-bit float stereo as a WAV stream. The constructor puts down a header with all-ones
 * sizes, and Write appends interleaved frames and counts them. On a seekable stream, the
 * destructor rewinds and rewrites the header with the real data size. Once any write fails, ok_
 * stays false and nothing more is written.
 */
#include "WavWriter.h"

#include <cstring>

namespace {

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

constexpr uint32_t kUnknown = 0xFFFFFFFFu;
constexpr uint16_t kFloatFormat = 3;

}  // namespace

// ftell fails on a pipe, so seekable_ records whether the header can be rewritten at the end.
WavWriter::WavWriter(FILE* out) : out_(out), seekable_(ftell(out) >= 0) {
    Header(kUnknown);
}

WavWriter::~WavWriter() {
    if (!seekable_ || !ok_) {
        fflush(out_);
        return;
    }
    const uint64_t bytes = frames_ * kChannels * sizeof(float);
    if (fseek(out_, 0, SEEK_SET) == 0)
        Header(bytes > kUnknown - kHeaderBytes ? kUnknown - kHeaderBytes : uint32_t(bytes));
    fflush(out_);
}

void WavWriter::Header(uint32_t dataBytes) {
    uint8_t h[kHeaderBytes] = {};
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts everything after its own first 8 bytes, so it is data + 44 − 8 = data +
    // 36. An unknown length stays all ones.
    Put32(h + 4, dataBytes == kUnknown ? kUnknown : dataBytes + kHeaderBytes - 8);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, kFloatFormat);
    Put16(h + 22, kChannels);
    Put32(h + 24, kRate);
    Put32(h + 28, kRate * kChannels * sizeof(float));
    Put16(h + 32, kChannels * sizeof(float));
    Put16(h + 34, 32);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, dataBytes);
    ok_ = ok_ && fwrite(h, 1, sizeof h, out_) == sizeof h;
}

bool WavWriter::Write(const float* interleaved, uint32_t frames) {
    const size_t n = size_t(frames) * kChannels;
    ok_ = ok_ && fwrite(interleaved, sizeof(float), n, out_) == n;
    if (ok_) frames_ += frames;
    return ok_;
}
