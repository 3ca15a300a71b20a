// A test's own mapping of the segment named by TOVRA_SEGMENT: lets a test look at what the
// engine published and play the camera side (current format, reader count, taking pictures).
#pragma once

#include <memory>
#include <string>

#include "shared/CamSharedMem.h"

namespace enginetest {

class SegmentView {
public:
    // Null when the segment does not exist.
    static std::unique_ptr<SegmentView> Open();
    ~SegmentView();

    CamSharedMem::Segment& operator*() const { return *seg_; }
    CamSharedMem::Segment* operator->() const { return seg_; }

private:
    explicit SegmentView(CamSharedMem::Segment* seg) : seg_(seg) {}
    CamSharedMem::Segment* seg_;
};

// Points TOVRA_SEGMENT at a name no other test uses and forgets stored format defaults.
std::string UseFreshSegment();

}  // namespace enginetest
