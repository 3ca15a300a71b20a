// What the inspector reads from a mapped segment: a printout of its state, a snapshot of a full
// picture slot, and the picture rate seen while watching.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "shared/CamSharedMem.h"

void PrintSegment(const CamSharedMem::Segment& seg, FILE* out);

struct SlotCopy {
    int slot = -1;
    float timestamp = 0;
    CamSharedMem::VideoFormat format{};
    std::vector<uint8_t> data;
};

// Copies the older full slot without taking it (its state stays full). False when no slot is
// full, or none stayed full long enough to be copied whole.
bool CopyFullSlot(const CamSharedMem::Segment& seg, SlotCopy& out);

// Counts pictures as they appear in the slots; call Poll often (every millisecond or so).
class PictureCounter {
public:
    void Poll(const CamSharedMem::Segment& seg);
    unsigned Take();  // pictures seen since the last Take

private:
    bool full_[2] = {};
    float stamp_[2] = {};
    unsigned seen_ = 0;
};
