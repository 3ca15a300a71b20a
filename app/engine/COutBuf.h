// Pool of two decoded frames passed from the decoder to frame delivery.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct AVFrame;

class COutBuf {
public:
    static constexpr std::chrono::milliseconds kDefaultGrace{100};

    // `grace`: how long GetEmptyBuffer waits for delivery to free a slot before it overwrites
    // the older waiting picture.
    explicit COutBuf(std::chrono::milliseconds grace = kDefaultGrace);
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

    // While interrupted (the decoder is stopping) GetEmptyBuffer does not wait; a wait in
    // progress ends at once.
    void Interrupt();
    void Resume();
    bool Interrupted();

private:
    enum State : int32_t { kEmpty = 0, kInUse = 1, kFilled = 2 };
    struct Slot {
        State state = kEmpty;
        float time = 0;
        AVFrame* frame = nullptr;
    };

    bool AnyEmpty() const;
    Slot* Find(const AVFrame* frame);
    int OlderOfTwo() const;

    const std::chrono::milliseconds grace_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable slotFreed_;
    bool interrupted_ = false;
    Slot slots_[2];
};
