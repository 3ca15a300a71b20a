/*
 * Maps host time to device time from a sliding window of timing events, each pairing a device time
 * in nanoseconds with a host time. The rate is the device span divided by the host span across the
 * window, and falls back to 1 when outside the allowed range. Conversion extrapolates from the
 * newest event. The C functions wrap the class as a CF type and return -50 for a null output
 * pointer or a reference that is not a clock.
 */
#include "StreamClock.h"

#include <algorithm>
#include <cmath>

namespace tovra::cmio {
namespace {

constexpr int32_t kNanoseconds = 1000000000;
// A rate outside this range means the events are not a steady clock; use 1 then.
constexpr double kMinRate = 0.5;
// An event's host time is used directly as nanoseconds, so a rate of 1 means the two clocks run
// alike.
constexpr double kMaxRate = 2.0;

}  // namespace

StreamClock::StreamClock(UInt32 events_for_smoothing)
    : Object(StaticTypeID()), window_(std::max<UInt32>(events_for_smoothing, 2)) {}

CFTypeID StreamClock::StaticTypeID() {
    static const CFTypeID id = cf::RegisterType("CMIOStreamClock");
    return id;
}

void StreamClock::Post(CMTime event_time, UInt64 host_time, bool resynchronize) {
    // Invalid, indefinite or infinite times are dropped, before and after conversion.
    if (!CMTIME_IS_NUMERIC(event_time)) return;
    CMTime ns = CMTimeConvertScale(event_time, kNanoseconds, kCMTimeRoundingMethod_Default);
    if (!CMTIME_IS_NUMERIC(ns)) return;
    std::lock_guard guard(lock_);
    // After Invalidate, posted events are ignored for good.
    if (!valid_) return;
    if (resynchronize) events_.clear();
    events_.push_back({static_cast<double>(ns.value), static_cast<double>(host_time)});
    // Only the newest window_ events remain.
    while (events_.size() > window_)
        events_.pop_front();
}

void StreamClock::Invalidate() {
    std::lock_guard guard(lock_);
    valid_ = false;
    events_.clear();
}

CMTime StreamClock::DeviceTime(UInt64 host_time) {
    std::lock_guard guard(lock_);
    // With no events, the host time is returned as nanoseconds unchanged: 1500 becomes
    // 1500/1000000000.
    if (events_.empty()) return CMTimeMake(static_cast<int64_t>(host_time), kNanoseconds);
    const Event& last = events_.back();
    double rate = 1.0;
    double host_span = last.host_ns - events_.front().host_ns;
    if (events_.size() >= 2 && host_span > 0) {
        double measured = (last.device_ns - events_.front().device_ns) / host_span;
        if (measured >= kMinRate && measured <= kMaxRate) rate = measured;
    }
    // Example: events (device 0, host 1000) and (device 2000, host 2000) give rate 2000/1000 = 2.
    // Host 2500 then gives 2000 + 500 × 2 = 3000. A measured rate of 3 would fall back to 1 and
    // give 2500.
    double device = last.device_ns + (static_cast<double>(host_time) - last.host_ns) * rate;
    return CMTimeMake(static_cast<int64_t>(std::llround(device)), kNanoseconds);
}

}  // namespace tovra::cmio

using tovra::cmio::StreamClock;

namespace {

StreamClock* ClockOf(CFTypeRef clock) {
    return tovra::cf::AsMutable<StreamClock>(clock);
}

}  // namespace

extern "C" {

OSStatus CMIOStreamClockCreate(CFAllocatorRef, CFStringRef, const void*, CMTime,
                               UInt32 events_for_rate_smoothing, UInt32, CFTypeRef* clock_out) {
    // The name, getter, resolution and second count are ignored; only the smoothing count is used.
    if (clock_out == nullptr) return -50;  // paramErr
    *clock_out = (new StreamClock(events_for_rate_smoothing))->Ref();
    return noErr;
}

OSStatus CMIOStreamClockPostTimingEvent(CMTime event_time, UInt64 host_time, Boolean resynchronize,
                                        CFTypeRef clock) {
    auto* object = ClockOf(clock);
    if (object == nullptr) return -50;
    object->Post(event_time, host_time, resynchronize);
    return noErr;
}

OSStatus CMIOStreamClockInvalidate(CFTypeRef clock) {
    auto* object = ClockOf(clock);
    if (object == nullptr) return -50;
    object->Invalidate();
    return noErr;
}

CMTime CMIOStreamClockConvertHostTimeToDeviceTime(UInt64 host_time, CFTypeRef clock) {
    auto* object = ClockOf(clock);
    // A null or non-clock reference yields kCMTimeInvalid, since no status can be returned.
    return object == nullptr ? kCMTimeInvalid : object->DeviceTime(host_time);
}
}
