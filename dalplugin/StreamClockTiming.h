// The stream clock of the camera framework, as the stream's time line drives it.
#pragma once

#include <CoreFoundation/CFBase.h>

#include "StreamTiming.h"

namespace CMIO::DP::Sample {

class StreamClockTiming : public TimingClock {
public:
    // Creates the clock ("CMIO::DP::Sample::Stream", get-time interval 1/10 s, 100 events for
    // rate smoothing, 10 averages); throws 'what' when it cannot.
    explicit StreamClockTiming(const void* sourceIdentifier);
    ~StreamClockTiming() override;
    StreamClockTiming(const StreamClockTiming&) = delete;
    StreamClockTiming& operator=(const StreamClockTiming&) = delete;

    CFTypeRef Clock() const { return mClock; }

    CMTime HostTimeToDeviceTime(uint64_t hostTime) override;
    void PostTimingEvent(CMTime eventTime, uint64_t hostTime, bool resynchronize) override;

private:
    CFTypeRef mClock = nullptr;
};

}  // namespace CMIO::DP::Sample
