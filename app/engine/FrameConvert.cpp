#include "FrameConvert.h"

#include <cstring>

#include <ffptr/FfmpegPtr.h>
#include "shared/CamSharedMem.h"

namespace frameconv {
namespace {

using CamSharedMem::kPixelBGR;
using CamSharedMem::kPixelYUV420;
using CamSharedMem::kPixelYUYV;

constexpr uint8_t kGrey = 0x7F;

bool Even(int64_t v) {
    return v % 2 == 0;
}

}  // namespace

AVPixelFormat SourceFormat(const AVFrame* frame) {
    if (!frame || frame->width <= 0 || frame->height <= 0 || !frame->data[0])
        return AV_PIX_FMT_NONE;
    const auto format = AVPixelFormat(frame->format);
    return format == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUV420P : format;
}

LayoutResult LayoutPicture(int32_t width, int32_t height, int32_t code, uint8_t* data,
                           size_t capacity, PictureLayout& layout) {
    if (code != kPixelBGR && code != kPixelYUYV && code != kPixelYUV420)
        return LayoutResult::kUnknownCode;
    const int64_t w = width;
    const int64_t h = height < 0 ? -int64_t(height) : int64_t(height);
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return LayoutResult::kBadSize;
    // Packed YUYV pairs pixels and 4:2:0 halves both directions: odd sizes would make the
    // converter write past the rows the layout accounts for.
    if (code == kPixelYUYV && !Even(w)) return LayoutResult::kBadSize;
    if (code == kPixelYUV420 && (!Even(w) || !Even(h))) return LayoutResult::kBadSize;
    const int64_t size = code == kPixelBGR    ? 3 * w * h
                         : code == kPixelYUYV ? 2 * w * h
                                              : 3 * w * h / 2;
    if (size_t(size) > capacity) return LayoutResult::kBadSize;

    layout = PictureLayout{};
    layout.width = int(w);
    layout.height = int(h);
    layout.size = uint32_t(size);
    layout.base = data;
    if (code == kPixelBGR) {
        layout.format = AV_PIX_FMT_BGR24;
        if (height > 0) {  // bottom-up: the top row is the last one in memory
            layout.planes[0] = data + (h - 1) * 3 * w;
            layout.strides[0] = int(-3 * w);
        } else {
            layout.planes[0] = data;
            layout.strides[0] = int(3 * w);
        }
    } else if (code == kPixelYUYV) {
        layout.format = AV_PIX_FMT_YUYV422;
        layout.planes[0] = data;
        layout.strides[0] = int(2 * w);
    } else {
        layout.format = AV_PIX_FMT_YUV420P;
        layout.planes[0] = data;
        layout.planes[1] = data + w * h;
        layout.planes[2] = data + 5 * w * h / 4;
        layout.strides[0] = int(w);
        layout.strides[1] = layout.strides[2] = int(w / 2);
    }
    return LayoutResult::kOk;
}

SwsContext* Converter::Get(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth,
                           int dstHeight, AVPixelFormat dstFormat) {
    // Returns the same context when nothing changed; otherwise frees it and makes a new one.
    sws_.reset(sws_getCachedContext(sws_.release(), srcWidth, srcHeight, srcFormat, dstWidth,
                                    dstHeight, dstFormat, SWS_FAST_BILINEAR, nullptr, nullptr,
                                    nullptr));
    return sws_.get();
}

bool ConvertFrame(const AVFrame* frame, const PictureLayout& layout, Converter& converter) {
    // A picture of another size (the phone not yet streaming the size it was asked for, or not
    // offering the current format at all) is scaled, never dropped: the camera keeps moving.
    const AVPixelFormat source = SourceFormat(frame);
    SwsContext* sws = source == AV_PIX_FMT_NONE
                          ? nullptr
                          : converter.Get(frame->width, frame->height, source, layout.width,
                                          layout.height, layout.format);
    if (!sws) {
        std::memset(layout.base, kGrey, layout.size);
        return false;
    }
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, layout.planes, layout.strides);
    return true;
}

}  // namespace frameconv
