/*
 * Passes decoded pictures from the decoder thread to the delivery thread through two frame slots,
 * each cycling empty, in use, filled, in use and back to empty. The decoder takes a slot with
 * GetEmptyBuffer and hands it over with ReturnFilledBuffer; delivery takes the oldest filled slot
 * with GetFilledBuffer and releases it with ReturnEmptyBuffer. One mutex guards every slot and the
 * interrupt flag. Only GetEmptyBuffer waits, for at most the grace period, on the condition
 * variable that ReturnEmptyBuffer and Interrupt signal.
 */
#include "COutBuf.h"

extern "C" {
#include <libavutil/frame.h>
}

#include "common/ClockAndErrors.h"

COutBuf::COutBuf(std::chrono::milliseconds grace) : grace_(grace) {
    for (Slot& slot : slots_) {
        slot.frame = av_frame_alloc();
        if (!slot.frame) MyErr(errc::kFrameAllocation);
    }
}

COutBuf::~COutBuf() {
    for (Slot& slot : slots_)
        av_frame_free(&slot.frame);
}

bool COutBuf::AnyEmpty() const {
    return slots_[0].state == kEmpty || slots_[1].state == kEmpty;
}

COutBuf::Slot* COutBuf::Find(const AVFrame* frame) {
    if (!frame) return nullptr;
    for (Slot& slot : slots_)
        if (slot.frame == frame) return &slot;
    return nullptr;
}

// Slot 1 unless slot 0 is strictly older; a NaN time also selects slot 1.
int COutBuf::OlderOfTwo() const {
    // Example: times 1.5 and 2.0 give slot 0; equal times give slot 1.
    return slots_[1].time > slots_[0].time ? 0 : 1;
}

AVFrame* COutBuf::GetEmptyBuffer() {
    std::unique_lock lock(mutex_);
    // Grace period for delivery to free a slot.
    slotFreed_.wait_for(lock, grace_, [this] { return AnyEmpty() || interrupted_; });
    int chosen = -1;
    if (slots_[0].state == kEmpty) {
        chosen = 0;
    } else if (slots_[1].state == kEmpty) {
        chosen = 1;
    } else if (slots_[0].state == kFilled && slots_[1].state == kFilled) {
        chosen = OlderOfTwo();  // that picture is lost
    } else {
        // Never take a frame someone is still working on: overwrite only a waiting picture.
        for (int i = 0; i < 2; ++i)
            if (slots_[i].state == kFilled) chosen = i;
    }
    // Reached when neither slot is empty or filled, for instance both in use.
    if (chosen < 0) return nullptr;
    slots_[chosen].state = kInUse;
    return slots_[chosen].frame;
}

void COutBuf::ReturnFilledBuffer(AVFrame* frame, float time) {
    std::lock_guard lock(mutex_);
    // Null or unknown frames are ignored.
    if (Slot* slot = Find(frame)) {
        slot->time = time;
        slot->state = kFilled;
    }
}

AVFrame* COutBuf::GetFilledBuffer(float* time) {
    std::lock_guard lock(mutex_);
    const bool filled0 = slots_[0].state == kFilled;
    const bool filled1 = slots_[1].state == kFilled;
    int chosen = -1;
    if (filled0 && filled1)
        chosen = OlderOfTwo();
    else if (filled0)
        chosen = 0;
    else if (filled1)
        chosen = 1;
    if (chosen < 0) return nullptr;
    Slot& slot = slots_[chosen];
    // Marked in use so that GetEmptyBuffer cannot overwrite it while delivery converts it.
    slot.state = kInUse;
    if (time) *time = slot.time;
    return slot.frame;
}

void COutBuf::ReturnEmptyBuffer(AVFrame* frame) {
    {
        std::lock_guard lock(mutex_);
        Slot* slot = Find(frame);
        if (!slot) return;
        // Hand the picture's buffers back to the decoder's pool while the slot waits.
        av_frame_unref(slot->frame);
        slot->state = kEmpty;
    }
    // Notified after the lock is released, so the woken decoder can take the mutex at once.
    slotFreed_.notify_all();
}

void COutBuf::Interrupt() {
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    slotFreed_.notify_all();
}

void COutBuf::Resume() {
    std::lock_guard lock(mutex_);
    interrupted_ = false;
}

bool COutBuf::Interrupted() {
    std::lock_guard lock(mutex_);
    return interrupted_;
}
