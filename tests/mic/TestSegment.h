// The writer's side of a private segment for reader tests: the test process names a segment of
// its own (TOVRA_SEGMENT) and fills the audio FIFO as the application would.
#pragma once

#include <string>
#include <vector>

#include "shared/SegmentMapping.h"

namespace mictest {

// A segment name no other process uses, exported as TOVRA_SEGMENT.
std::string UsePrivateSegment(const char* label);

class TestSegment {
public:
    // Attaches (creating the segment when needed) as one more process.
    TestSegment();
    CamSharedMem::Segment& operator*() const { return *mMap.Get(); }
    CamSharedMem::Segment* operator->() const { return mMap.Get(); }
    bool Ok() const { return mMap.Mapped(); }

    // Replaces the FIFO's contents (under the segment's mutex).
    void SetFifo(const std::vector<float>& samples);
    uint32_t FifoBytes();
    void SetConnected(bool connected);

private:
    CamSharedMem::SegmentMapping mMap;
};

// Samples numbered from `first`: value i for sample i, so tests can see which ones arrived.
std::vector<float> Numbered(size_t count, float first = 1.0f);

}  // namespace mictest
