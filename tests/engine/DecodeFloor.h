// The bare work behind one published picture, for the engine benchmarks: libavcodec decoding of
// one access unit plus one libswscale conversion of the picture into YUYV of the same size, in
// the calling thread, with a decoder and a conversion context kept across pictures.
#pragma once

#include <cstdint>
#include <vector>

#include <ffptr/FfmpegPtr.h>
#include "app/engine/FrameConvert.h"

namespace enginetest {

class DecodeFloor {
public:
    DecodeFloor();
    // Decodes one access unit and converts its picture; false when it gave none.
    bool Run(const std::vector<uint8_t>& accessUnit);

private:
    ffptr::CodecContext ctx_;
    ffptr::Packet pkt_;
    ffptr::Frame frame_;
    frameconv::Converter converter_;
    std::vector<uint8_t> out_;
};

}  // namespace enginetest
