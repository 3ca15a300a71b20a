/*
 * Error reports go through a file-scope atomic segment pointer because the sink is a plain
 * function; the destructor restores the previous sink before clearing that pointer.
 */
#include "SegmentErrorSink.h"

#include <atomic>
#include <cstdio>

#include "shared/CSharedMem.h"

namespace CMIO::DPA::Sample::Server {

namespace {

std::atomic<CSharedMem*> gSegment{nullptr};

void WriteToSegment(const char* desc) {
    CSharedMem* segment = gSegment.load();
    if (segment && segment->GetSegment())
        segment->SetModuleErrorDesc(desc);
    else
        std::fprintf(stderr, "%s\n", desc);
}

}  // namespace

SegmentErrorSink::SegmentErrorSink(CSharedMem& segment) {
    gSegment = &segment;
    mPrevious = SetErrorSink(&WriteToSegment);
}

SegmentErrorSink::~SegmentErrorSink() {
    SetErrorSink(mPrevious);
    gSegment = nullptr;
}

}  // namespace CMIO::DPA::Sample::Server
