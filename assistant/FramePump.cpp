#include "FramePump.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <launch/OpenApplication.h>
#include <mach/mach_time.h>

#include "Diagnostics.h"
#include "ThreadPriority.h"
#include "common/ClockAndErrors.h"
#include "shared/CSharedMem.h"
#include "shared/SlotSignal.h"

namespace CMIO::DPA::Sample::Server {

namespace {

std::atomic<uint64_t> gApplicationStarts{0};

constexpr const char* kApplication = "/Applications/TovraWebcam.app";

// Longest single sleep without a segment: how soon the pump notices it is stopped.
constexpr double kWaitSlice = 0.005;
// How often a writer that does not wake its readers is looked at.
constexpr auto kOldWriterLook = std::chrono::milliseconds(5);

}  // namespace

uint64_t FramePump::ApplicationStarts() {
    return gApplicationStarts.load();
}

FramePump::FramePump(CSharedMem* segment, std::function<void(uint64_t)> frameArrived)
    : mSegment(segment), mFrameArrived(std::move(frameArrived)) {
    try {
        mThread = std::thread([this] { AssistantThreadMain(); });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

FramePump::~FramePump() {
    mStop = 1;
    CamSharedMem::WakeStopWaiter(mStop);
    mThread.join();
}

void FramePump::StartApplicationIfNeeded() {
    if (!mSegment) return;
    const CamSharedMem::Segment* seg = mSegment->GetSegment();
    if (seg && CamSharedMem::LoadFlag(seg->appRunning)) return;
    ++gApplicationStarts;
    // "open -j -a /Applications/TovraWebcam.app --args --tray", as an argument vector.
    const int error = tovra::launch::OpenApplication(kApplication, {"--tray"});
    if (error) Log(kLogEvent, "Stream: could not start %s: errno %d", kApplication, error);
}

// Sleeps until the application publishes (it wakes the segment's waiters), the pump is stopped or
// the wait runs out.
void FramePump::WaitForPicture() {
    const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(kMaxWaitSeconds * 1e9));
    if (mSegment && mSegment->GetSegment()) {
        mSegment->AwaitVideoBuffer(wait, kOldWriterLook, &mStop);
        return;
    }
    const double t0 = GetTime();
    while (!mStop) {
        const double slice = std::min(kWaitSlice, kMaxWaitSeconds - (GetTime() - t0));
        if (slice <= 0) return;
        usleep(static_cast<useconds_t>(slice * 1e6));
    }
}

void FramePump::AssistantThreadMain() {
    RaiseFramePathPriority();
    StartApplicationIfNeeded();
    uint64_t t = mach_absolute_time();
    while (!mStop) {
        WaitForPicture();
        if (mStop) break;
        t += kFrameInterval;
        mFrameArrived(t);
    }
}

}  // namespace CMIO::DPA::Sample::Server
