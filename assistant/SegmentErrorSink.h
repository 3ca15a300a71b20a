// While alive, the process's error reports (MyErr) go into the segment's module error text with
// the "mc:" prefix, where the application collects them; to standard error while the segment is
// not attached.
#pragma once

#include "common/ClockAndErrors.h"

class CSharedMem;

namespace CMIO::DPA::Sample::Server {

class SegmentErrorSink {
public:
    explicit SegmentErrorSink(CSharedMem& segment);
    ~SegmentErrorSink();
    SegmentErrorSink(const SegmentErrorSink&) = delete;
    SegmentErrorSink& operator=(const SegmentErrorSink&) = delete;

private:
    ErrorSink mPrevious;
};

}  // namespace CMIO::DPA::Sample::Server
