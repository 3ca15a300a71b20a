// Pool of two decoded frames passed from the decoder to frame delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct AVFrame;

class COutBuf {
public:
    COutBuf();
    ~COutBuf();
    COutBuf(const COutBuf&) = delete;
    COutBuf& operator=(const COutBuf&) = delete;

    // A frame to decode into; null only when the pool could not be set up or both frames are
    // being worked on.
    AVFrame* GetEmptyBuffer();
    void ReturnFilledBuffer(AVFrame* frame, float time);
    // The oldest filled frame (and its time, when time is not null), or null.
    AVFrame* GetFilledBuffer(float* time);
    void ReturnEmptyBuffer(AVFrame* frame);

private:
    enum State : int32_t { kEmpty = 0, kInUse = 1, kFilled = 2 };
    struct Slot {
        std::atomic<int32_t> state{kEmpty};
        float time = 0;
        AVFrame* frame = nullptr;
    };

    bool AnyEmpty() const;
    Slot* Find(const AVFrame* frame);
    int OlderOfTwo() const;

    std::mutex mutex_;
    Slot slots_[2];
};
