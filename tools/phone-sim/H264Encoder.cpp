/*
 * Wraps a libavcodec libx264 context with one reusable input frame. The caller fills that frame
 * through Picture and submits it with Encode, which joins every packet the encoder returns into
 * one access unit. Open rejects bad sizes first. Setup then creates the context, frame and packet,
 * sets rate control and x264 options, and opens the codec before allocating the frame's planes. A
 * failure at any step yields nullptr with a reason.
 */
#include "H264Encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace phonesim {
namespace {

constexpr int kMaxSide = 4096;

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Even sides are required because the 4:2:0 chroma planes are half size in each direction.
bool SizeUsable(int width, int height) {
    return width >= 16 && height >= 16 && width <= kMaxSide && height <= kMaxSide &&
           width % 2 == 0 && height % 2 == 0;
}

// About 0.1 bit per pixel; the buffer cap keeps key frames far below the message limit.
int64_t BitRate(int width, int height, int fps) {
    // Example: 1280x720 at 30 fps gives 2,764,800 bit/s.
    return static_cast<int64_t>(width) * height * fps / 10;
}

}  // namespace

std::unique_ptr<H264Encoder> H264Encoder::Open(const Settings& settings, std::string& error) {
    if (!SizeUsable(settings.width, settings.height)) {
        error = "unusable video size " + std::to_string(settings.width) + "x" +
                std::to_string(settings.height);
        return nullptr;
    }
    std::unique_ptr<H264Encoder> enc(new H264Encoder);
    if (!enc->Setup(settings, error)) return nullptr;
    return enc;
}

bool H264Encoder::Setup(const Settings& s, std::string& error) {
    // This sets libav's log level for the whole process, and only when not verbose.
    if (!s.verbose) av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        error = "libx264 encoder not available";
        return false;
    }
    ctx_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!ctx_ || !frame_ || !packet_) {
        error = "out of memory";
        return false;
    }
    AVCodecContext* c = ctx_.get();
    c->width = s.width;
    c->height = s.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // With a time base of 1/fps and pts counting up by one per Encode, each picture lasts exactly
    // one frame period.
    c->time_base = AVRational{1, s.fps};
    c->framerate = AVRational{s.fps, 1};
    c->gop_size = s.keyInterval;
    c->max_b_frames = 0;
    c->bit_rate = BitRate(s.width, s.height, s.fps);
    c->rc_max_rate = c->bit_rate;
    // The peak rate equals the average, and the buffer holds half a second of it (1,382,400 bits
    // in the 720p example), which caps how large a key frame can grow.
    c->rc_buffer_size = static_cast<int>(c->bit_rate / 2);
    // One slice per picture as a phone sends it; two threads only where one cannot keep up.
    c->thread_count = s.width * s.height > 1920 * 1080 ? 2 : 1;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // scenecut=0 keeps key frames to the gop_size cadence. repeat-headers puts the parameter sets
    // before each key frame, and annexb selects start-code framing.
    av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:scenecut=0:annexb=1", 0);
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) {
        error = "cannot open libx264: " + AvError(rc);
        return false;
    }
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = s.width;
    frame_->height = s.height;
    rc = av_frame_get_buffer(frame_.get(), 0);
    if (rc < 0) {
        error = "cannot allocate picture: " + AvError(rc);
        return false;
    }
    return true;
}

int H264Encoder::Width() const {
    return ctx_->width;
}
int H264Encoder::Height() const {
    return ctx_->height;
}

YuvPicture H264Encoder::Picture() {
    // The encoder may still hold a reference to the previous picture.
    av_frame_make_writable(frame_.get());
    AVFrame* f = frame_.get();
    return YuvPicture{f->data[0],     f->data[1],     f->data[2], f->linesize[0],
                      f->linesize[1], f->linesize[2], f->width,   f->height};
}

bool H264Encoder::Encode(std::vector<uint8_t>& out) {
    out.clear();
    lastKey_ = false;
    frame_->pts = pts_++;
    if (avcodec_send_frame(ctx_.get(), frame_.get()) < 0) return false;
    for (;;) {
        const int rc = avcodec_receive_packet(ctx_.get(), packet_.get());
        // EAGAIN means the encoder wants another picture. Reaching it ends this access unit, which
        // is empty if no packet was ready.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        if (packet_->flags & AV_PKT_FLAG_KEY) lastKey_ = true;
        out.insert(out.end(), packet_->data, packet_->data + packet_->size);
        // Unref releases the packet's buffer so the same packet object can receive the next one.
        av_packet_unref(packet_.get());
    }
}

}  // namespace phonesim
