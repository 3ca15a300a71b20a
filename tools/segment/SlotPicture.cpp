/*
 * Turns the raw bytes of a picture slot into an RGB24 picture and encodes it as a PNG file with
 * FFmpeg. PictureBytesFor decides whether a format is a picture format and how many bytes it
 * needs. ToRgb checks the slot against that size before SourcePlanes points into the bytes, then
 * swscale converts at the same size. SavePng encodes the RGB buffer in one send and one receive,
 * then writes the packet.
 */
#include "SlotPicture.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <ffptr/FfmpegPtr.h>

using namespace CamSharedMem;

namespace {

// Caps each side so sizes read from the segment stay small and w * h * 3 stays far inside 64-bit
// arithmetic.
constexpr int kMaxSide = 8192;

struct FileClose {
    void operator()(FILE* f) const { fclose(f); }
};

// Source planes of a slot in the layout its pixel format names.
struct Planes {
    AVPixelFormat format;
    const uint8_t* data[4] = {};
    int stride[4] = {};
};

Planes SourcePlanes(const uint8_t* bytes, const VideoFormat& f) {
    int w = f.width, h = std::abs(f.height);
    Planes p{};
    switch (f.pixelFormat) {
        case kPixelBGR:
            p.format = AV_PIX_FMT_BGR24;
            // For 4 x 2 BGR the last row starts at byte 12 and the stride is -12, so the output is
            // still top-down.
            if (f.height > 0) {  // bottom-up rows: start at the last one, walk backwards
                p.data[0] = bytes + size_t(h - 1) * 3 * w;
                p.stride[0] = -3 * w;
            } else {
                p.data[0] = bytes;
                p.stride[0] = 3 * w;
            }
            break;
        case kPixelYUYV:
            p.format = AV_PIX_FMT_YUYV422;
            p.data[0] = bytes;
            p.stride[0] = 2 * w;
            break;
        default:
            // Only YUV420 reaches this branch once PictureBytesFor has passed. For 640 x 480, U
            // starts at 307200 and V at 384000, each with stride 320.
            p.format = AV_PIX_FMT_YUV420P;
            p.data[0] = bytes;
            p.data[1] = bytes + size_t(w) * h;
            p.data[2] = bytes + size_t(w) * h * 5 / 4;
            p.stride[0] = w;
            p.stride[1] = p.stride[2] = w / 2;
            break;
    }
    return p;
}

}  // namespace

uint64_t PictureBytesFor(const VideoFormat& f) {
    int64_t w = f.width, h = f.height;
    // Only BGR may have a negative height, meaning its rows run top-down. A negative height in any
    // other format returns 0.
    if (f.pixelFormat == kPixelBGR && h < 0) h = -h;
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return 0;
    switch (f.pixelFormat) {
        case kPixelBGR:
            return uint64_t(w * h * 3);
        case kPixelYUYV:
            return w % 2 ? 0 : uint64_t(w * h * 2);
        case kPixelYUV420:
            // Each chroma sample covers 2 x 2 pixels, so both sides must be even. A 640 x 480
            // picture needs 460800 bytes.
            return (w % 2 || h % 2) ? 0 : uint64_t(w * h * 3 / 2);
        default:
            return 0;
    }
}

bool ToRgb(const uint8_t* bytes, uint32_t size, const VideoFormat& f, RgbPicture& out,
           std::string& why) {
    uint64_t need = PictureBytesFor(f);
    if (need == 0) return why = "the current format is not a picture format", false;
    // Reading the planes stays within size only because of this check.
    if (need > size) return why = "the slot holds fewer bytes than the current format needs", false;
    int w = f.width, h = std::abs(f.height);
    Planes src = SourcePlanes(bytes, f);
    // At equal sizes, point sampling converts pixels without resampling.
    ffptr::Sws sws(sws_getContext(w, h, src.format, w, h, AV_PIX_FMT_RGB24, SWS_POINT, nullptr,
                                  nullptr, nullptr));
    if (!sws) return why = "no converter for this format", false;
    out.width = w;
    out.height = h;
    out.rgb.assign(size_t(w) * h * 3, 0);
    uint8_t* dst[4] = {out.rgb.data()};
    int dstStride[4] = {3 * w};
    sws_scale(sws.get(), src.data, src.stride, 0, h, dst, dstStride);
    return true;
}

bool SavePng(const RgbPicture& pic, const std::string& path, std::string& why) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) return why = "no PNG encoder", false;
    ffptr::CodecContext ctx(avcodec_alloc_context3(codec));
    ffptr::Frame frame(av_frame_alloc());
    ffptr::Packet packet(av_packet_alloc());
    if (!ctx || !frame || !packet) return why = "out of memory", false;
    ctx->width = pic.width;
    ctx->height = pic.height;
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    // libavcodec will not open a video encoder without a valid time base.
    ctx->time_base = AVRational{1, 30};
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return why = "PNG encoder refused", false;
    frame->width = pic.width;
    frame->height = pic.height;
    frame->format = AV_PIX_FMT_RGB24;
    frame->data[0] = const_cast<uint8_t*>(pic.rgb.data());
    frame->linesize[0] = 3 * pic.width;
    // One frame in gives one PNG packet out. The frame only borrows pic.rgb.
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0 ||
        avcodec_receive_packet(ctx.get(), packet.get()) < 0)
        return why = "PNG encoding failed", false;
    std::unique_ptr<FILE, FileClose> file(fopen(path.c_str(), "wb"));
    if (!file) return why = "cannot create " + path, false;
    bool ok = fwrite(packet->data, 1, size_t(packet->size), file.get()) == size_t(packet->size);
    // The file is released so the deleter does not close it a second time. fclose is checked
    // because buffered writes can fail there.
    ok = fclose(file.release()) == 0 && ok;
    if (!ok) why = "cannot write " + path;
    return ok;
}
