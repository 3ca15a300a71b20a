/*
 * Keeps a stream's buffer time line across calls. Dropped folds each frame dropped on a full queue
 * into either a pending duration extension or an overrun flag. Deliver turns the next frame into
 * the buffer's times and flags and posts the timing event. Delivered clears what was pending once
 * the buffer is queued. Start resets the last timing and the flags but keeps the extension.
 */
#include "StreamTiming.h"

#include "Diagnostics.h"
#include "RespawnRule.h"

namespace CMIO::DP::Sample {

namespace {

constexpr int32_t kNanosecondScale = 1'000'000'000;

// The extension bit alone is no discontinuity; any other bit is one.
bool HasFlagsBeyondExtension(uint32_t flags) {
    return (flags & ~StreamTiming::kDurationWasExtended) != 0;
}

// Returns TIME unchanged when it is already at TIMESCALE, so no rounding happens then.
CMTime Rescale(CMTime time, int32_t timescale) {
    if (time.timescale == timescale) return time;
    return CMTimeConvertScale(time, timescale, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
}

}  // namespace

// Durations are summed and their timescale becomes the scale of the presentation times, so a zero
// or negative duration is refused.
bool StreamTiming::Usable(const FrameTime& frame) {
    const CMTime& d = frame.timing.duration;
    const CMTime& p = frame.timing.presentationTimeStamp;
    return CMTIME_IS_NUMERIC(d) && d.timescale > 0 && d.value > 0 && CMTIME_IS_NUMERIC(p) &&
           p.timescale > 0;
}

void StreamTiming::Start() {
    mTiming = kInvalidTiming;
    mPendingFlags = 0;
}

void StreamTiming::Dropped(const FrameTime& frame) {
    // Once a real discontinuity is pending, a drop only adds to it: the next buffer is marked
    // overrun instead of stretched.
    if (HasFlagsBeyondExtension(mPendingFlags | frame.discontinuityFlags)) {
        mPendingFlags |= frame.discontinuityFlags | kBufferOverrun;
    } else if (mExtensionPending) {
        // For example, three drops of 1/30 s leave an extension of 3/30 s that starts at the first
        // drop's time.
        mExtension.timing.duration = CMTimeAdd(mExtension.timing.duration, frame.timing.duration);
    } else {
        mExtension = frame;
        mExtensionPending = true;
    }
}

FrameTime StreamTiming::Deliver(FrameTime frame, TimingClock& clock) {
    if (mExtensionPending) {
        // The delivered buffer starts where the first dropped frame did and lasts until this frame
        // ends.
        mExtension.timing.duration = CMTimeAdd(mExtension.timing.duration, frame.timing.duration);
        frame.hostTime = mExtension.hostTime;
        frame.timing = mExtension.timing;
        frame.discontinuityFlags |= kDurationWasExtended;
    }
    mPendingFlags |= frame.discontinuityFlags;
    const bool discontinuity = HasFlagsBeyondExtension(mPendingFlags);

    CMTime pts = PresentationTime(frame, discontinuity, clock);
    mTiming.duration = frame.timing.duration;
    mTiming.presentationTimeStamp = pts;

    clock.PostTimingEvent(pts, frame.hostTime, mResynchronize);
    // Resynchronize goes out once, with the first event after a discontinuity.
    mResynchronize = false;

    frame.timing.presentationTimeStamp = pts;
    frame.timing.decodeTimeStamp = kInvalidTime;
    frame.discontinuityFlags = mPendingFlags;
    return frame;
}

CMTime StreamTiming::PresentationTime(const FrameTime& frame, bool discontinuity,
                                      TimingClock& clock) {
    // Continuing the line: for example, a previous pts of 100/600 and a duration of 20/600 give
    // 120/600.
    if (!discontinuity && CMTIME_IS_VALID(mTiming.presentationTimeStamp)) {
        CMTime pts = CMTimeAdd(mTiming.presentationTimeStamp, mTiming.duration);
        return Rescale(pts, mTiming.duration.timescale);
    }
    mResynchronize = discontinuity;
    CMTime nanos = Rescale(frame.timing.presentationTimeStamp, kNanosecondScale);
    // On a discontinuity the frame's own time in nanoseconds is used; otherwise (a run's first
    // frame) its time is read through the stream clock as device time.
    CMTime pts =
        discontinuity ? nanos : clock.HostTimeToDeviceTime(NanosToHostTime(uint64_t(nanos.value)));
    // The frame's duration timescale becomes the scale that later continuations keep.
    pts = Rescale(pts, frame.timing.duration.timescale);
    if (!CMTIME_IS_NUMERIC(pts))
        Print("CMIO::DP::Sample::Stream::FrameArrived: presentationTimeStamp is not numeric");
    return pts;
}

void StreamTiming::Delivered() {
    // Clears the extension too, so only a drop after this delivery starts a new one.
    mPendingFlags = 0;
    mExtensionPending = false;
}

}  // namespace CMIO::DP::Sample
