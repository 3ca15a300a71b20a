// The time line of a stream's delivered buffers: frames dropped on a full queue become either a
// buffer-overrun discontinuity or an extension of the next buffer's duration; presentation
// times continue one duration apart and restart from the frame's own time (read through the
// stream clock) after a discontinuity; every delivered frame posts a timing event.
#pragma once

#include <cstdint>

#include <CoreMedia/CMTime.h>

namespace CMIO::DP::Sample {

// What a frame message says about time.
struct FrameTime {
    uint64_t hostTime = 0;
    CMSampleTimingInfo timing{};
    uint32_t discontinuityFlags = 0;
};

// The stream clock as the time line uses it.
class TimingClock {
public:
    virtual ~TimingClock() = default;
    virtual CMTime HostTimeToDeviceTime(uint64_t hostTime) = 0;
    virtual void PostTimingEvent(CMTime eventTime, uint64_t hostTime, bool resynchronize) = 0;
};

class StreamTiming {
public:
    // A frame whose times the time line cannot work with (not numeric, or a duration that is
    // not positive): such a frame is refused like a malformed one.
    static bool Usable(const FrameTime& frame);

    // A new run: the time line restarts with the next frame and no flags are pending. A
    // pending duration extension survives into the new run.
    void Start();

    // A frame dropped because the queue is full.
    void Dropped(const FrameTime& frame);
    // A frame (or its memory) lost for another reason: the next buffer carries an unknown
    // discontinuity.
    void Lost() { mPendingFlags |= kUnknownDiscontinuity; }

    // Times and flags for the buffer made from `frame`, with the timing event posted.
    FrameTime Deliver(FrameTime frame, TimingClock& clock);
    // The buffer went into the queue: nothing pending any more.
    void Delivered();

    // The sequence number of the next buffer (0 for the stream's first).
    uint64_t NextSequenceNumber() { return ++mSequenceNumber; }

    uint32_t PendingFlags() const { return mPendingFlags; }
    bool ExtensionPending() const { return mExtensionPending; }

    static constexpr uint32_t kUnknownDiscontinuity = 1u << 0;
    static constexpr uint32_t kBufferOverrun = 1u << 6;
    static constexpr uint32_t kDurationWasExtended = 1u << 15;

private:
    CMTime PresentationTime(const FrameTime& frame, bool discontinuity, TimingClock& clock);

    uint32_t mPendingFlags = 0;
    bool mExtensionPending = false;
    FrameTime mExtension;
    CMSampleTimingInfo mTiming = kInvalidTiming;
    bool mResynchronize = false;
    uint64_t mSequenceNumber = ~uint64_t{0};

    static constexpr CMTime kInvalidTime{0, 0, 0, 0};
    static constexpr CMSampleTimingInfo kInvalidTiming{kInvalidTime, kInvalidTime, kInvalidTime};
};

}  // namespace CMIO::DP::Sample
