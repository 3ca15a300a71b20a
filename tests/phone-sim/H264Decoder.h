// libavcodec's H.264 decoder, opened without codec configuration data as the application opens
// it: every parameter set must come in the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace phonetest {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::optional<uint32_t> frameNumber;  // read back from the stamp
};

class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    bool Ready() const { return ctx_ != nullptr; }

    // Decodes one access unit; false on a decoder error.
    bool Decode(std::span<const uint8_t> unit, std::vector<DecodedPicture>& pictures);

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

}  // namespace phonetest
