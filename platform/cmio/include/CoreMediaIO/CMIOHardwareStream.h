// Stream clocks: device time of a stream derived from the timing events its frames post.
#pragma once

#include <CoreMedia/CoreMedia.h>

extern "C" {
// CLOCK_OUT receives a new clock (a CoreFoundation object). Before any timing event the clock
// reads host time in nanoseconds.
OSStatus CMIOStreamClockCreate(CFAllocatorRef allocator, CFStringRef clock_name,
                               const void* source_identifier, CMTime get_time_minimum_interval,
                               UInt32 events_for_rate_smoothing, UInt32 averages_for_rate_smoothing,
                               CFTypeRef* clock_out);
OSStatus CMIOStreamClockPostTimingEvent(CMTime event_time, UInt64 host_time, Boolean resynchronize,
                                        CFTypeRef clock);
OSStatus CMIOStreamClockInvalidate(CFTypeRef clock);
CMTime CMIOStreamClockConvertHostTimeToDeviceTime(UInt64 host_time, CFTypeRef clock);
}
