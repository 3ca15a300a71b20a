// The camera as a CoreMediaIO-using program sees it: the first device's first input stream, its
// sizes, the format chosen and the running stream. Everything here runs on the main thread (the
// plug-ins' run loop), except Wish, TakeNewest and the notices, which any thread may call.
#pragma once

#include "Size.h"

#include <CoreMediaIO/CoreMediaIO.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace desktop {

// A sample buffer reference taken from the stream's queue; released by its owner.
class SampleRef {
public:
    SampleRef() = default;
    explicit SampleRef(CMSampleBufferRef buffer) : buffer_(buffer) {}
    ~SampleRef() { Reset(); }
    SampleRef(SampleRef&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }
    SampleRef& operator=(SampleRef&& other) noexcept {
        if (this != &other) {
            Reset();
            buffer_ = other.buffer_;
            other.buffer_ = nullptr;
        }
        return *this;
    }
    SampleRef(const SampleRef&) = delete;
    SampleRef& operator=(const SampleRef&) = delete;
    CMSampleBufferRef Get() const { return buffer_; }
    explicit operator bool() const { return buffer_ != nullptr; }
    void Reset() {
        if (buffer_) CFRelease(buffer_);
        buffer_ = nullptr;
    }

private:
    CMSampleBufferRef buffer_ = nullptr;
};

class CmioCamera {
public:
    struct Events {
        std::function<void(const std::vector<Size>&)> sizes;  // the stream's list changed
        std::function<void()> frame;                          // a sample buffer is queued
    };

    CmioCamera(Events events, bool verbose);
    ~CmioCamera();
    CmioCamera(const CmioCamera&) = delete;
    CmioCamera& operator=(const CmioCamera&) = delete;

    // What the consumers want: the stream running at SIZE, or not running.
    void Wish(bool running, Size size);
    // The newest sample buffer queued since the last call (older ones are dropped), or none;
    // *ARRIVAL_NS is when the queue last grew (mach_absolute_time).
    SampleRef TakeNewest(uint64_t* arrival_ns);
    // No more frame notices after this returns (their receiver is going away).
    void Detach();
    // Brings the stream in line with the wish and follows the device list and the format list.
    // Called by the main thread between run-loop slices.
    void Poll();

private:
    static OSStatus OnProperty(CMIOObjectID object, UInt32 count,
                               const CMIOObjectPropertyAddress addresses[], void* self);
    static void OnQueueAltered(CMIOStreamID stream, void* token, void* self);
    void Resolve();
    void ReadSizes();
    void Start(Size size);
    void Stop();
    void Watch(CMIOObjectID object, CMIOObjectPropertySelector selector, bool add);

    Events events_;
    std::mutex events_lock_;
    const bool verbose_;
    std::mutex wish_lock_;
    bool want_running_ = false;
    Size want_size_;
    std::atomic<bool> devices_changed_{true};
    std::atomic<bool> formats_changed_{true};
    std::atomic<int64_t> last_frame_ns_{0};
    std::chrono::steady_clock::time_point next_check_{};
    CMIODeviceID device_ = 0;
    CMIOStreamID stream_ = 0;
    std::vector<Size> sizes_;
    // The running stream and its queue; the queue is shared with TakeNewest's thread.
    bool running_ = false;
    Size running_size_;
    std::chrono::steady_clock::time_point retry_at_{};
    std::mutex queue_lock_;
    CMSimpleQueueRef queue_ = nullptr;
};

}  // namespace desktop
