// The small preview handed from the decoder thread to the user interface. Two buffers: the one
// last handed out is never drawn into until the user interface has taken the next picture.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "FrameConvert.h"

class PreviewBuffer {
public:
    static constexpr int kHeight = 192;
    static constexpr int kMaxWidth = 384;

    PreviewBuffer();
    ~PreviewBuffer();
    PreviewBuffer(const PreviewBuffer&) = delete;
    PreviewBuffer& operator=(const PreviewBuffer&) = delete;

    // Width of the preview of a frame: the frame's aspect at height 192, truncated to a multiple
    // of 32, at most 384; 0 when no preview can be made.
    static int PreviewWidth(int frameWidth, int frameHeight);

    // Decoder thread: draws the frame as BGRA when no preview is waiting.
    void Render(const AVFrame* frame);
    // User-interface thread: the waiting preview, if any.
    bool Take(unsigned& width, unsigned& height, uint8_t*& data);

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, FreeDeleter> buffers_[2];
    frameconv::Converter converter_;  // decoder thread only
    int drawIndex_ = 0;               // buffer the next preview goes into
    int width_ = 0;
    std::atomic<bool> ready_{false};  // hands drawIndex_ and width_ over between the threads
};
