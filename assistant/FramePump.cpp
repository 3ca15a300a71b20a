#include "FramePump.h"

#include <unistd.h>

#include <system_error>

#include <launch/OpenApplication.h>
#include <mach/mach_time.h>

#include "Diagnostics.h"
#include "common/ClockAndErrors.h"
#include "shared/CSharedMem.h"

namespace CMIO::DPA::Sample::Server {

namespace {

std::atomic<uint64_t> gApplicationStarts{0};

constexpr const char* kApplication = "/Applications/TovraWebcam.app";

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
    mThreadRunning = false;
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

void FramePump::WaitForPicture() {
    const double t0 = GetTime();
    while (mThreadRunning && !(mSegment && mSegment->VideoBufferAvailable()) &&
           GetTime() - t0 < kMaxWaitSeconds)
        usleep(1000);
}

void FramePump::AssistantThreadMain() {
    StartApplicationIfNeeded();
    uint64_t t = mach_absolute_time();
    while (mThreadRunning) {
        WaitForPicture();
        if (!mThreadRunning) break;
        t += kFrameInterval;
        mFrameArrived(t);
    }
}

}  // namespace CMIO::DPA::Sample::Server
