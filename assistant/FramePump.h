// The frame pump of the camera stream: one thread that, while running, sleeps up to 30 ms until
// the application publishes a picture and then makes the next frame, with host times exactly one
// thirtieth of a second apart whatever the real spacing. When it starts and the application is
// not running (or the segment is not attached) it starts the application in its tray mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

class CSharedMem;

namespace CMIO::DPA::Sample::Server {

class FramePump {
public:
    static constexpr uint64_t kFrameInterval = 33333333;  // host time units (nanoseconds here)
    static constexpr double kMaxWaitSeconds = 0.03;

    // `frameArrived` is called on the pump thread with each frame's host time. Throws
    // std::system_error("thread constructor failed") when the thread cannot be made.
    FramePump(CSharedMem* segment, std::function<void(uint64_t)> frameArrived);
    // Stops the thread, waking its wait, and joins it.
    ~FramePump();
    FramePump(const FramePump&) = delete;
    FramePump& operator=(const FramePump&) = delete;

    // How many times this process started the application (for tests of the start check).
    static uint64_t ApplicationStarts();

private:
    void AssistantThreadMain();
    void StartApplicationIfNeeded();
    void WaitForPicture();

    CSharedMem* mSegment;
    std::function<void(uint64_t)> mFrameArrived;
    std::atomic<int32_t> mStop{0};  // a futex word: the wait for a picture wakes on it
    std::thread mThread;
};

}  // namespace CMIO::DPA::Sample::Server
