// The microphone's reader of the shared segment: attached while a program records, it drains the
// segment's audio FIFO into each input cycle, trims the delay back towards 200 ms when the FIFO
// stays full, and gives silence while no phone is connected.
#pragma once

#include <cstdint>

#include "FifoDrain.h"
#include "shared/CamSharedMem.h"
#include "shared/SegmentMapping.h"

class CMacMic {
public:
    CMacMic();
    ~CMacMic();  // detach: the last process to leave removes the segment's name
    CMacMic(const CMacMic&) = delete;
    CMacMic& operator=(const CMacMic&) = delete;

    // Attaches (opening or creating the segment) and empties the FIFO. False when the segment
    // cannot be used, including one of a foreign layout version.
    bool Initialize();

    // One input cycle: frames × 2 floats into out. Allocates nothing; the only lock is the
    // segment's, held for a bounded time.
    void FillAudioBuffer(float* out, int frames);

    // Leaves "mi:" + text in the segment's error mailbox unless a text is waiting.
    void SetModuleErrorDesc(const char* text);

    bool Mapped() const { return mMap.Mapped(); }
    CamSharedMem::Segment* Segment() const { return mMap.Get(); }

private:
    static void Silence(float* out, int frames);
    uint32_t RecordFill();

    CamSharedMem::SegmentMapping mMap;
    bool mAttaching = false;
    uint32_t mFillHistory[micplugin::kFillHistory] = {};
    int mHistoryIndex = 0;
};
