/*
 * Makes a small BGRA preview of decoded frames on the decoder thread and hands it to the
 * user-interface thread through two buffers and the ready_ flag. Render fills buffers_[drawIndex_]
 * only while ready_ is false. Take returns that buffer and flips drawIndex_, so the next Render
 * draws into the other one.
 */
#include "PreviewBuffer.h"

#include <cstdlib>

namespace {
// Sized for the widest preview, 384 × 192 BGRA pixels, so every width PreviewWidth gives fits.
constexpr size_t kBufferBytes = size_t(PreviewBuffer::kMaxWidth) * PreviewBuffer::kHeight * 4;
}

void PreviewBuffer::FreeDeleter::operator()(uint8_t* p) const {
    std::free(p);
}

PreviewBuffer::PreviewBuffer() {
    for (auto& buffer : buffers_)
        buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(32, kBufferBytes)));
}

PreviewBuffer::~PreviewBuffer() = default;

int PreviewBuffer::PreviewWidth(int frameWidth, int frameHeight) {
    if (frameWidth <= 0 || frameHeight <= 0) return 0;
    // Example: 1920 × 1080 gives 1920 × 192 / 1080 = 341, truncated to 320; a frame too narrow for
    // 32 columns gives 0, so no preview is drawn.
    const int64_t width = int64_t(frameWidth) * kHeight / frameHeight / 32 * 32;
    return width > kMaxWidth ? kMaxWidth : int(width);
}

void PreviewBuffer::Render(const AVFrame* frame) {
    if (ready_.load(std::memory_order_acquire)) return;  // the last one was not taken yet
    const AVPixelFormat source = frameconv::SourceFormat(frame);
    const int width = source == AV_PIX_FMT_NONE ? 0 : PreviewWidth(frame->width, frame->height);
    uint8_t* target = buffers_[drawIndex_].get();
    if (width == 0 || !target) return;
    SwsContext* sws =
        converter_.Get(frame->width, frame->height, source, width, kHeight, AV_PIX_FMT_BGRA);
    if (!sws) return;
    uint8_t* planes[4] = {target};
    int strides[4] = {4 * width};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
    width_ = width;
    ready_.store(true, std::memory_order_release);
}

bool PreviewBuffer::Take(unsigned& width, unsigned& height, uint8_t*& data) {
    if (!ready_.load(std::memory_order_acquire)) return false;
    width = unsigned(width_);
    height = kHeight;
    data = buffers_[drawIndex_].get();
    drawIndex_ ^= 1;  // the next preview goes into the other buffer
    ready_.store(false, std::memory_order_release);
    return true;
}
