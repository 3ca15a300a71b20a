/*
 * Paints moving synthetic YUV 4:2:0 pictures, encodes them with libavcodec's libx264 encoder, and
 * decodes the result again with a separate libavcodec H.264 decoder into tightly packed planes,
 * which ToYuyv repacks as interleaved YUYV. EncodeTestStream reuses one frame buffer for every
 * picture, so it makes the buffer writable before each paint. It drains packets after every send
 * and once more after the flush, so delayed packets also reach the stream. DecodeReference follows
 * the same send, receive, flush order. Check turns each failing libav call into a
 * std::runtime_error, so callers see one exception type.
 */
#include "H264Fixture.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <ffptr/FfmpegPtr.h>

namespace enginetest {
namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// The result is owned by ffptr::CodecContext. Every step that can fail throws through Check.
ffptr::CodecContext OpenEncoder(int width, int height, int gop, bool phoneLike) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    Check(codec != nullptr, "libx264 encoder missing");
    ffptr::CodecContext ctx(avcodec_alloc_context3(codec));
    Check(ctx != nullptr, "encoder context");
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    ctx->gop_size = gop;
    // Without B-frames, decode order equals display order, so packet n carries picture n.
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    if (phoneLike) {
        // Phone-like rate is three bits per pixel a second; for 1280 x 720 that is 1280*720*30/10
        // = 2,764,800 bit/s, capped at the same rate, with a 1,382,400-bit buffer.
        ctx->bit_rate = int64_t(width) * height * 30 / 10;
        ctx->rc_max_rate = ctx->bit_rate;
        ctx->rc_buffer_size = int(ctx->bit_rate / 2);
        // Two threads only strictly above 1920 x 1080; 1920 x 1080 itself still encodes with one.
        ctx->thread_count = width * height > 1920 * 1080 ? 2 : 1;
        // repeat-headers puts the parameter sets before every key frame, scenecut=0 leaves key
        // frames to gop_size alone, and annexb keeps start codes in the packets.
        av_opt_set(ctx->priv_data, "x264-params", "repeat-headers=1:scenecut=0:annexb=1", 0);
    }
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    Check(avcodec_open2(ctx.get(), codec, nullptr) == 0, "open libx264");
    return ctx;
}

// Diagonal gradients that move with the picture number, plus a bright square that travels.
void PaintPicture(AVFrame* f, int n) {
    // The uint8_t cast wraps the sum modulo 256, so the gradient repeats across the picture and
    // shifts by 3 per picture.
    for (int y = 0; y < f->height; ++y)
        for (int x = 0; x < f->width; ++x)
            f->data[0][y * f->linesize[0] + x] = uint8_t(x + y + 3 * n);
    // Chroma planes are half size in both directions; (x - 2n) can go negative, and the integer
    // division truncates toward zero before the cast.
    for (int y = 0; y < f->height / 2; ++y)
        for (int x = 0; x < f->width / 2; ++x) {
            f->data[1][y * f->linesize[1] + x] = uint8_t(128 + (x - 2 * n) / 4);
            f->data[2][y * f->linesize[2] + x] = uint8_t(128 + (y + n) / 4);
        }
    // Width must exceed height/8 or the modulo has no positive divisor. For 1280 x 720, side is
    // 90, the square sits on rows 240 to 329, and picture 3 starts it at x = 48.
    const int side = f->height / 8, x0 = (n * 16) % (f->width - side), y0 = f->height / 3;
    for (int y = y0; y < y0 + side; ++y)
        std::memset(f->data[0] + y * f->linesize[0] + x0, 235, side);
}

// Stops at the first nonzero result, which covers both needing more input and end of stream. Each
// packet's bytes are copied before unref frees them for reuse.
void Drain(AVCodecContext* ctx, AVPacket* pkt, EncodedStream& out) {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
        out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
}

// Copies row by row to drop the linesize padding. Chroma sizes use integer halves, so an odd last
// column or row is left out.
PlanarPicture CopyPlanes(const AVFrame* f) {
    PlanarPicture p;
    p.width = f->width;
    p.height = f->height;
    auto copy = [](std::vector<uint8_t>& dst, const uint8_t* src, int stride, int w, int h) {
        dst.resize(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            std::memcpy(dst.data() + size_t(y) * w, src + y * stride, w);
    };
    copy(p.y, f->data[0], f->linesize[0], f->width, f->height);
    copy(p.u, f->data[1], f->linesize[1], f->width / 2, f->height / 2);
    copy(p.v, f->data[2], f->linesize[2], f->width / 2, f->height / 2);
    return p;
}

}  // namespace

EncodedStream EncodeTestStream(int width, int height, int frames, int gop, bool phoneLike) {
    EncodedStream out;
    out.width = width;
    out.height = height;
    av_log_set_level(AV_LOG_ERROR);  // keep the encoder statistics out of test logs
    ffptr::CodecContext ctx = OpenEncoder(width, height, gop, phoneLike);
    ffptr::Frame frame(av_frame_alloc());
    ffptr::Packet pkt(av_packet_alloc());
    Check(frame && pkt, "alloc");
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    Check(av_frame_get_buffer(frame.get(), 0) == 0, "frame buffer");
    for (int n = 0; n < frames; ++n) {
        Check(av_frame_make_writable(frame.get()) == 0, "writable");
        PaintPicture(frame.get(), n);
        frame->pts = n;
        Check(avcodec_send_frame(ctx.get(), frame.get()) == 0, "encode");
        Drain(ctx.get(), pkt.get(), out);
    }
    // A null frame starts the flush; the Drain that follows collects what the encoder still held.
    avcodec_send_frame(ctx.get(), nullptr);
    Drain(ctx.get(), pkt.get(), out);
    return out;
}

std::vector<PlanarPicture> DecodeReference(const EncodedStream& stream) {
    // The context is allocated without a codec and bound to the H.264 decoder in avcodec_open2.
    ffptr::CodecContext ctx(avcodec_alloc_context3(nullptr));
    Check(ctx && avcodec_open2(ctx.get(), avcodec_find_decoder(AV_CODEC_ID_H264), nullptr) == 0,
          "open decoder");
    ffptr::Packet pkt(av_packet_alloc());
    ffptr::Frame frame(av_frame_alloc());
    std::vector<PlanarPicture> pictures;
    auto receive = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0)
            pictures.push_back(CopyPlanes(frame.get()));
    };
    for (const auto& au : stream.packets) {
        // av_new_packet gives a fresh buffer of the access unit's size for each packet; unref
        // after sending releases it before the next one.
        Check(av_new_packet(pkt.get(), int(au.size())) == 0, "packet");
        std::memcpy(pkt->data, au.data(), au.size());
        // The send result is not checked, so a rejected unit shows up only as fewer pictures.
        avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        receive();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    receive();
    return pictures;
}

// Every 4 output bytes are Y0 U Y1 V for two neighbouring pixels, and chroma row y/2 serves rows y
// and y+1. For y = 3 and x = 1, the bytes start at (3*width + 2)*2 and the chroma comes from index
// width/2 + 1. With an odd width, the last pixel's bytes stay zero.
std::vector<uint8_t> ToYuyv(const PlanarPicture& p) {
    std::vector<uint8_t> out(size_t(p.width) * p.height * 2);
    const int cw = p.width / 2;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < cw; ++x) {
            uint8_t* o = &out[(size_t(y) * p.width + 2 * x) * 2];
            o[0] = p.y[size_t(y) * p.width + 2 * x];
            o[1] = p.u[size_t(y / 2) * cw + x];
            o[2] = p.y[size_t(y) * p.width + 2 * x + 1];
            o[3] = p.v[size_t(y / 2) * cw + x];
        }
    return out;
}

}  // namespace enginetest
