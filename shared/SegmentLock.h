// The one way to take the segment's mutex: a scoped, bounded hold. The constructor waits at
// most `wait` (kDefaultWait unless told otherwise; 0: one try, for a real-time thread) and the
// destructor lets go. Check Held() before touching what the mutex guards; when it is false the
// caller drops its work (audio written or read this time) and carries on, because the holder is
// another process that may be stopped, dead or broken. Once a wait on a SegmentMutex ran out,
// later holds on it only try, until one succeeds: a stopped holder costs one wait, not one per
// packet. A holder that died is recovered from (the hold succeeds). One hold per thread at a
// time: a second one in the same thread is refused (not held, not counted).
//
//     CamSharedMem::SegmentLock lock(mapping.Mutex());
//     if (!lock) return;  // dropped; counted and reported once by the mutex
//     ... use segment.audioSamples / audioBytes ...
#pragma once

#include <chrono>

#include "SegmentMutex.h"

namespace CamSharedMem {

class SegmentLock {
public:
    // A holder only copies one audio packet or cycle (at most 48 KB, microseconds). 5 ms rides
    // out a holder that lost its time slice on a busy machine, and is a quarter of one 20 ms
    // audio packet: a connection thread never falls behind by more than that per packet.
    static constexpr std::chrono::milliseconds kDefaultWait{5};

    explicit SegmentLock(SegmentMutex& mutex, std::chrono::nanoseconds wait = kDefaultWait)
        : mMutex(mutex), mHeld(mutex.Acquire(wait, mState)) {}
    ~SegmentLock() {
        if (mHeld) mMutex.Release(mState);
    }
    SegmentLock(const SegmentLock&) = delete;
    SegmentLock& operator=(const SegmentLock&) = delete;

    bool Held() const { return mHeld; }
    explicit operator bool() const { return mHeld; }

private:
    SegmentMutex& mMutex;
    SegmentMutex::Held mState;
    bool mHeld;
};

}  // namespace CamSharedMem
