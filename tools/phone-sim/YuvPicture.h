// A writable YUV 4:2:0 picture in planes owned by someone else (the encoder's input frame).
#pragma once

#include <cstdint>

namespace phonesim {

struct YuvPicture {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int strideY = 0;
    int strideU = 0;
    int strideV = 0;
    int width = 0;
    int height = 0;
};

}  // namespace phonesim
