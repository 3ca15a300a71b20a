/*
 * Runs one H.264 decode and one YUYV conversion per call, reusing the decoder opened at
 * construction and the converter's cached context, so that only per-picture work is measured.
 */
#include "DecodeFloor.h"

#include <cstring>

namespace enginetest {

DecodeFloor::DecodeFloor()
    : ctx_(avcodec_alloc_context3(nullptr)), pkt_(av_packet_alloc()), frame_(av_frame_alloc()) {
    if (ctx_) avcodec_open2(ctx_.get(), avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
}

bool DecodeFloor::Run(const std::vector<uint8_t>& accessUnit) {
    if (!ctx_ || !pkt_ || !frame_ || av_new_packet(pkt_.get(), int(accessUnit.size())) != 0)
        return false;
    std::memcpy(pkt_->data, accessUnit.data(), accessUnit.size());
    avcodec_send_packet(ctx_.get(), pkt_.get());
    av_packet_unref(pkt_.get());
    // No picture yet, for instance while the decoder still wants more input, counts as a failed
    // run.
    if (avcodec_receive_frame(ctx_.get(), frame_.get()) != 0) return false;
    const int w = frame_->width, h = frame_->height;
    SwsContext* sws =
        converter_.Get(w, h, frameconv::SourceFormat(frame_.get()), w, h, AV_PIX_FMT_YUYV422);
    if (!sws) return false;
    // Two bytes per pixel in one packed plane: 1280 x 720 gives 1843200 bytes with a stride of
    // 2560.
    out_.resize(size_t(w) * size_t(h) * 2);
    uint8_t* planes[4] = {out_.data()};
    int strides[4] = {w * 2};
    sws_scale(sws, frame_->data, frame_->linesize, 0, h, planes, strides);
    return true;
}

}  // namespace enginetest
