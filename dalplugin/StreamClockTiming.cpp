/*
 * Wraps a camera-framework stream clock so the stream's timing code can convert host times and
 * post timing events without handling the clock reference itself.
 */
#include "StreamClockTiming.h"

#include <CoreMediaIO/CMIOHardwareObject.h>
#include <CoreMediaIO/CMIOHardwareStream.h>

#include "PlugInStatus.h"

namespace CMIO::DP::Sample {

StreamClockTiming::StreamClockTiming(const void* sourceIdentifier) {
    OSStatus status = CMIOStreamClockCreate(nullptr, CFSTR("CMIO::DP::Sample::Stream"),
                                            sourceIdentifier, CMTimeMake(1, 10), 100, 10, &mClock);
    // Both a failing status and a missing clock are treated as failure.
    if (status != 0 || !mClock) ThrowStatus(kCMIOHardwareUnspecifiedError);
}

StreamClockTiming::~StreamClockTiming() {
    // Invalidated before the last reference is released.
    CMIOStreamClockInvalidate(mClock);
    CFRelease(mClock);
}

CMTime StreamClockTiming::HostTimeToDeviceTime(uint64_t hostTime) {
    return CMIOStreamClockConvertHostTimeToDeviceTime(hostTime, mClock);
}

void StreamClockTiming::PostTimingEvent(CMTime eventTime, uint64_t hostTime, bool resynchronize) {
    CMIOStreamClockPostTimingEvent(eventTime, hostTime, resynchronize, mClock);
}

}  // namespace CMIO::DP::Sample
