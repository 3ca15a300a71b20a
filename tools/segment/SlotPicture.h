// A picture slot of the segment as an RGB picture, and saving that as PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/CamSharedMem.h"

struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // RGB24, rows top-down, stride width * 3
};

// Bytes a picture of this format occupies, or 0 when the format is not a valid picture format
// (unknown code, sizes out of range, odd sizes where the layout needs even ones).
uint64_t PictureBytesFor(const CamSharedMem::VideoFormat& format);

// Converts `bytes` (a slot's data in `format`) into RGB. False with a reason when it cannot.
bool ToRgb(const uint8_t* bytes, uint32_t size, const CamSharedMem::VideoFormat& format,
           RgbPicture& out, std::string& why);

// Writes the picture as a PNG file. False with a reason when it cannot.
bool SavePng(const RgbPicture& picture, const std::string& path, std::string& why);
