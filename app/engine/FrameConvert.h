// Conversion of a decoded picture into a segment picture in the virtual camera's current format.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ffptr/FfmpegPtr.h>

namespace frameconv {

// One conversion context, kept while sizes and formats stay the same. Setting a context up costs
// about as much as converting a whole HD picture, so it is not done for every picture.
class Converter {
public:
    // The context for this conversion (fast bilinear), or null when none can be made.
    SwsContext* Get(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth,
                    int dstHeight, AVPixelFormat dstFormat);

private:
    ffptr::Sws sws_;
};

// Where the planes of a picture of one format lie in a picture's data area.
struct PictureLayout {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;           // absolute
    uint8_t* base = nullptr;  // start of the data area
    uint8_t* planes[4] = {};
    int strides[4] = {};
    uint32_t size = 0;  // valid bytes from the start of the data area
};

enum class LayoutResult { kOk, kUnknownCode, kBadSize };

// Lays out a picture of `width` x `height` (height signed: negative BGR rows run top-down) in
// pixel format `code` (CamSharedMem::kPixel...) over `data`, which holds `capacity` bytes. Sizes
// that would not fit, or that the packed formats cannot hold exactly, are refused.
LayoutResult LayoutPicture(int32_t width, int32_t height, int32_t code, uint8_t* data,
                           size_t capacity, PictureLayout& layout);

// Converts `frame` into the laid-out picture, scaling it when its size differs. A frame that
// cannot be converted at all leaves flat grey (0x7F) and gives false.
bool ConvertFrame(const AVFrame* frame, const PictureLayout& layout, Converter& converter);

// How the converter reads a decoded frame: its own format, with full-range 4:2:0 read as plain
// 4:2:0 (same planes, no range conversion). NONE when the frame holds no picture.
AVPixelFormat SourceFormat(const AVFrame* frame);

}  // namespace frameconv
