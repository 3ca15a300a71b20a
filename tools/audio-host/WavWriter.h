// Writes 32-bit float stereo audio at 48 kHz as a WAV stream. On a file the sizes are filled in
// when it is closed; on a pipe they say "unknown length" (all ones), as streaming readers expect.
#pragma once

#include <cstdint>
#include <cstdio>

class WavWriter {
public:
    // Takes `out` (not owned). Writes the header at once.
    explicit WavWriter(FILE* out);
    ~WavWriter();  // finishes the header when the stream can seek
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Write(const float* interleaved, uint32_t frames);
    bool Ok() const { return ok_; }
    uint64_t Frames() const { return frames_; }

    static constexpr uint32_t kRate = 48000;
    static constexpr uint16_t kChannels = 2;
    static constexpr uint32_t kHeaderBytes = 44;

private:
    void Header(uint32_t dataBytes);

    FILE* out_;
    bool seekable_;
    bool ok_ = true;
    uint64_t frames_ = 0;
};
