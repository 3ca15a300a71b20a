// libx264 through libavcodec, set up the way a phone streams: no B-frames, no look-ahead, Annex B
// output with the parameter sets repeated before every key frame, one packet per picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ffptr/FfmpegPtr.h>

#include "YuvPicture.h"

namespace phonesim {

class H264Encoder {
public:
    struct Settings {
        int width = 0;
        int height = 0;
        int fps = 30;
        int keyInterval = 30;
        bool verbose = false;  // let libx264 print its statistics
    };

    // nullptr (with a reason in `error`) when the size is unusable or the encoder cannot open.
    static std::unique_ptr<H264Encoder> Open(const Settings& settings, std::string& error);

    int Width() const;
    int Height() const;

    // The input picture for the next frame; valid until Encode.
    YuvPicture Picture();

    // Encodes the picture and replaces `out` with the access unit; false on an encoder error.
    bool Encode(std::vector<uint8_t>& out);
    // Whether the last access unit was a key frame.
    bool LastWasKey() const { return lastKey_; }

private:
    H264Encoder() = default;
    bool Setup(const Settings& settings, std::string& error);

    ffptr::CodecContext ctx_;
    ffptr::Frame frame_;
    ffptr::Packet packet_;
    int64_t pts_ = 0;
    bool lastKey_ = false;
};

}  // namespace phonesim
