// H.264 streams for the engine tests and benchmarks, made with libavcodec's libx264 encoder:
// one access unit per packet, no B-frames, parameter sets repeated on every key frame.
#pragma once

#include <cstdint>
#include <vector>

namespace enginetest {

struct EncodedStream {
    int width = 0;
    int height = 0;
    std::vector<std::vector<uint8_t>> packets;  // one access unit each, in decode order
};

// A moving test picture of `frames` pictures; a key frame every `gop` pictures. Phone-like
// streams use the phone's rate control (bit rate width x height x 3 a second, capped, two
// encoder threads above 1920 x 1080); otherwise constant quality from one thread.
EncodedStream EncodeTestStream(int width, int height, int frames, int gop = 30,
                               bool phoneLike = false);

// The access unit with every sequence parameter set rewritten to announce width x height (whole
// macroblocks); the slices stay as they were. Throws when the parameter set uses scaling lists.
std::vector<uint8_t> WithAnnouncedSize(const std::vector<uint8_t>& accessUnit, int width,
                                       int height);

// YUV 4:2:0 planes of a decoded picture, tightly packed (Y, then U, then V).
struct PlanarPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
};

// Decodes the stream with a decoder of its own; one entry per picture it yields.
std::vector<PlanarPicture> DecodeReference(const EncodedStream& stream);

// YUYV 4:2:2 built by hand from the planes: each chroma row serves two picture rows.
std::vector<uint8_t> ToYuyv(const PlanarPicture& picture);

}  // namespace enginetest
