// A small GIF encoder for building test images with exactly the features a test needs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace giftest {

using Rgb = std::array<uint8_t, 3>;

struct Image {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<uint8_t> indexes;  // width x height, rows top-down
    bool interlaced = false;
    std::vector<Rgb> local;  // local colour table when not empty (size a power of two)
    bool control = true;     // write a graphic control extension before the image
    int delayCs = 8;
    int disposal = 1;
    bool transparent = false;
    int transparentIndex = 0;
    int minCodeSize = 8;
};

struct Screen {
    int width = 0, height = 0;
    std::vector<Rgb> global;  // power-of-two size, or empty for none
    int background = 0;
};

// LZW codes as GIF stores them. Without clear codes the table stops growing at 4096 entries.
std::vector<uint8_t> LzwEncode(const std::vector<uint8_t>& indexes, int minCodeSize,
                               bool clearWhenFull = true);
std::vector<uint8_t> WriteGif(const Screen& screen, const std::vector<Image>& images,
                              bool clearWhenFull = true);

// Rows in the order an interlaced image stores them.
std::vector<int> InterlacedOrder(int height);

}  // namespace giftest
