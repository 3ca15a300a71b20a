/*
 * Decodes H.264 access units with libavcodec and reports each picture's size and its stamped frame
 * number. The constructor leaves ctx_ null if the codec is missing or fails to open, which is what
 * Ready() checks. Decode copies one unit into a packet, sends it, and drains every picture that it
 * releases.
 */
#include "H264Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

#include "tools/phone-sim/FrameStamp.h"

namespace phonetest {

H264Decoder::H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return;
    // With a single thread, libavcodec adds no frame-threading delay, so a picture comes out in
    // the same Decode call as its unit.
    ctx_->thread_count = 1;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
}

H264Decoder::~H264Decoder() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

bool H264Decoder::Decode(std::span<const uint8_t> unit, std::vector<DecodedPicture>& pictures) {
    pictures.clear();
    if (av_new_packet(packet_, int(unit.size())) < 0) return false;
    std::memcpy(packet_->data, unit.data(), unit.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    // One unit can release zero or more pictures; each is read from the luma plane and released
    // before the next receive.
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
        DecodedPicture p;
        p.width = frame_->width;
        p.height = frame_->height;
        p.frameNumber = framestamp::Read(frame_->data[0], frame_->linesize[0], p.width, p.height);
        pictures.push_back(p);
        av_frame_unref(frame_);
    }
    return true;
}

}  // namespace phonetest
