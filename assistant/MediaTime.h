// CoreMedia times as they travel in frame messages: the wire records have CoreMedia's layout, so
// the conversion is a byte copy, checked here once.
#pragma once

#include <cstring>

#include <CoreMedia/CMTime.h>

#include "protocol/dpa/MessageSet.h"

namespace CMIO::DPA::Sample::Server {

static_assert(sizeof(TimeRecord) == sizeof(CMTime));
static_assert(sizeof(TimingRecord) == sizeof(CMSampleTimingInfo));

inline TimeRecord ToRecord(const CMTime& t) {
    TimeRecord r;
    std::memcpy(&r, &t, sizeof(r));
    return r;
}

inline CMTime ToCMTime(const TimeRecord& r) {
    CMTime t;
    std::memcpy(&t, &r, sizeof(t));
    return t;
}

inline TimingRecord ToRecord(const CMSampleTimingInfo& t) {
    TimingRecord r;
    std::memcpy(&r, &t, sizeof(r));
    return r;
}

// The sum of two wire durations (CMTimeAdd).
inline TimeRecord AddDurations(const TimeRecord& a, const TimeRecord& b) {
    return ToRecord(CMTimeAdd(ToCMTime(a), ToCMTime(b)));
}

}  // namespace CMIO::DPA::Sample::Server
