/*
 * The microphone's reader of the shared segment. The mapping's failure callback turns each failure
 * into an error code for MyErr. Initialize attaches and empties the FIFO. After that, each
 * FillAudioBuffer call records the fill level, turns the lowest recent level into a drop step, and
 * drains the FIFO under the segment lock. A missing segment, a disconnected phone or a failed lock
 * gives a silent cycle.
 */
#include "CMacMic.h"

#include <cstring>

#include "common/ClockAndErrors.h"
#include "shared/ModuleError.h"
#include "shared/SegmentLock.h"
#include "shared/SegmentName.h"

using CamSharedMem::SegmentMapping;

namespace {

// Open and Stalled share one code, as do Size and Version; a value outside the listed cases falls
// through to the open code.
ErrorCode ReportCode(SegmentMapping::Failure f, bool attaching) {
    switch (f) {
        case SegmentMapping::Failure::Open:
        case SegmentMapping::Failure::Stalled:
            return errc::kMicOpen;
        case SegmentMapping::Failure::Unlink:
            return attaching ? errc::kMicUnlinkOnCreate : errc::kMicUnlinkOnDetach;
        case SegmentMapping::Failure::Truncate:
            return errc::kMicTruncate;
        case SegmentMapping::Failure::Map:
            return errc::kMicMap;
        case SegmentMapping::Failure::Size:
        case SegmentMapping::Failure::Version:
            return errc::kMicLayout;
        case SegmentMapping::Failure::Unmap:
            return errc::kMicUnmap;
        case SegmentMapping::Failure::Mutex:
            return errc::kMicMutex;
        case SegmentMapping::Failure::LockBroken:
            return errc::kMicLockBroken;
        case SegmentMapping::Failure::LockTimedOut:
            return errc::kMicLockTimedOut;
    }
    return errc::kMicOpen;
}

}  // namespace

CMacMic::CMacMic()
    : mMap([this](SegmentMapping::Failure f) { MyErr(ReportCode(f, mAttaching)); }) {}

CMacMic::~CMacMic() {
    mMap.Detach();
}

bool CMacMic::Initialize() {
    mAttaching = true;
    // mAttaching is true only across Attach, so an unlink failure reported from inside it becomes
    // kMicUnlinkOnCreate, not kMicUnlinkOnDetach.
    const bool ok = mMap.Attach(CamSharedMem::SegmentName(), true);
    mAttaching = false;
    if (!ok) return false;
    // Audio that waited while nobody listened is stale.
    CamSharedMem::SegmentLock lock(mMap.Mutex());
    // If the lock cannot be taken, the FIFO keeps its bytes and Initialize still returns true.
    if (lock) mMap.Get()->audioBytes = 0;
    return true;
}

void CMacMic::Silence(float* out, int frames) {
    std::memset(out, 0, size_t(frames) * 2 * sizeof(float));
}

// Remembers this cycle's fill level and answers the lowest of the last cycles.
uint32_t CMacMic::RecordFill() {
    const uint32_t level =
        micplugin::ClampFill(__atomic_load_n(&mMap.Get()->audioBytes, __ATOMIC_RELAXED));
    mFillHistory[mHistoryIndex] = level;
    mHistoryIndex = (mHistoryIndex + 1) % micplugin::kFillHistory;
    uint32_t lowest = level;
    // The ring starts all zero, so the minimum stays 0 and no trimming happens until kFillHistory
    // cycles have been recorded.
    for (uint32_t h : mFillHistory)
        if (h < lowest) lowest = h;
    return lowest;
}

void CMacMic::FillAudioBuffer(float* out, int frames) {
    if (frames <= 0) return;
    CamSharedMem::Segment* seg = mMap.Get();
    if (!seg || !CamSharedMem::LoadFlag(seg->mobileConnected)) return Silence(out, frames);
    // Example: a lowest level of 57600 bytes is 300 ms, which is 4800 samples above 200 ms, so one
    // sample in 48000 ÷ 4800 = 10 is dropped.
    const uint32_t step = micplugin::TrimStep(RecordFill());
    CamSharedMem::SegmentLock lock(mMap.Mutex());
    if (!lock) return Silence(out, frames);
    micplugin::DrainFifo(*seg, out, uint32_t(frames), step);
}

void CMacMic::SetModuleErrorDesc(const char* text) {
    if (CamSharedMem::Segment* seg = mMap.Get()) CamSharedMem::PutModuleError(*seg, "mi:", text);
}
