// A stream clock: maps host time to device time through the timing events of a stream, with
// the rate smoothed over the last events.
#pragma once

#include <CoreMediaIO/CMIOHardwareStream.h>
#include <tovra/cf/Object.h>

#include <deque>
#include <mutex>

namespace tovra::cmio {

class StreamClock : public cf::Object {
public:
    explicit StreamClock(UInt32 events_for_smoothing);
    static CFTypeID StaticTypeID();

    void Post(CMTime event_time, UInt64 host_time, bool resynchronize);
    void Invalidate();
    CMTime DeviceTime(UInt64 host_time);

private:
    struct Event {
        double device_ns;
        double host_ns;
    };

    const size_t window_;
    std::mutex lock_;
    std::deque<Event> events_;
    bool valid_ = true;
};

}  // namespace tovra::cmio
