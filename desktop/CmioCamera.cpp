/*
 * Follows the first CoreMediaIO camera's first input stream, lists that stream's YUY2 sizes, and
 * starts or stops the stream to match what consumers asked for. The property listeners and the
 * queue callback only set atomic flags, stamp the arrival time or raise the frame notice. Poll, on
 * the main thread, turns those flags and the wish into Resolve, ReadSizes, Start and Stop. The
 * queue is shared with TakeNewest under its own lock. Detach ends frame notices before their
 * receiver goes away.
 */
#include "CmioCamera.h"

#include <CoreMediaIO/TovraHostQueries.h>

#include <mach/mach_time.h>

#include <cstdio>

namespace desktop {
namespace {

using Clock = std::chrono::steady_clock;
// A running stream that delivers nothing for this long is started afresh (its assistant may
// have been replaced without the device list showing it).
constexpr auto kSilenceLimit = std::chrono::seconds(3);
// Poll re-resolves the device this often without a device notice, and a refused start waits this
// long before it is tried again.
constexpr auto kCheckEvery = std::chrono::seconds(1);

using tovra::cmio::GlobalAddress;
using tovra::cmio::GlobalValue;
using tovra::cmio::ObjectIds;

// The stream's format descriptions (one reference held by the returned array), or null.
CFArrayRef CopyFormats(CMIOStreamID stream) {
    CFArrayRef array = nullptr;
    return GlobalValue(stream, kCMIOStreamPropertyFormatDescriptions, array) ? array : nullptr;
}

// Packed 4:2:2 in the byte order PipeWire calls YUY2: handed on without conversion.
bool IsYuy2(CMFormatDescriptionRef format) {
    return CMFormatDescriptionGetMediaSubType(format) == kCMPixelFormat_422YpCbCr8_yuvs;
}

template <class F>
void ForEachYuy2(CMIOStreamID stream, F&& take) {
    CFArrayRef formats = CopyFormats(stream);
    if (formats == nullptr) return;
    // Formats that are not format descriptions, are not YUY2, or have a zero, negative or odd
    // width are skipped (4:2:2 pairs pixels); TAKE returning true ends the walk.
    for (CFIndex i = 0; i < CFArrayGetCount(formats); ++i) {
        auto format = static_cast<CMFormatDescriptionRef>(CFArrayGetValueAtIndex(formats, i));
        if (format == nullptr || CFGetTypeID(format) != CMFormatDescriptionGetTypeID() ||
            !IsYuy2(format))
            continue;
        CMVideoDimensions d = CMVideoFormatDescriptionGetDimensions(format);
        if (d.width > 0 && d.height > 0 && d.width % 2 == 0 &&
            take(format, Size{d.width, d.height}))
            break;
    }
    // Released on every path that got an array, including after an early break.
    CFRelease(formats);
}

int64_t NowNs() {
    return int64_t(mach_absolute_time());
}

}  // namespace

CmioCamera::CmioCamera(Events events, bool verbose)
    : events_(std::move(events)), verbose_(verbose) {
    // Both change flags start true, so the first Poll resolves the device and reads sizes before
    // any notice arrives.
    Watch(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices, true);
}

CmioCamera::~CmioCamera() {
    Stop();
    Watch(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices, false);
    if (stream_) Watch(stream_, kCMIOStreamPropertyFormatDescriptions, false);
}

void CmioCamera::Watch(CMIOObjectID object, CMIOObjectPropertySelector selector, bool add) {
    auto address = GlobalAddress(selector);
    if (add)
        CMIOObjectAddPropertyListener(object, &address, OnProperty, this);
    else
        CMIOObjectRemovePropertyListener(object, &address, OnProperty, this);
}

OSStatus CmioCamera::OnProperty(CMIOObjectID, UInt32 count,
                                const CMIOObjectPropertyAddress addresses[], void* data) {
    auto* self = static_cast<CmioCamera*>(data);
    // Only flags are set here; the work is done by the next Poll on the main thread.
    for (UInt32 i = 0; i < count; ++i) {
        if (addresses[i].mSelector == kCMIOHardwarePropertyDevices)
            self->devices_changed_.store(true);
        if (addresses[i].mSelector == kCMIOStreamPropertyFormatDescriptions)
            self->formats_changed_.store(true);
    }
    return noErr;
}

void CmioCamera::OnQueueAltered(CMIOStreamID, void*, void* data) {
    auto* self = static_cast<CmioCamera*>(data);
    // The stamp comes before the notice, so the silence check sees each queue change even when no
    // receiver is attached.
    self->last_frame_ns_.store(NowNs());
    // The lock is held through the call, which lets Detach promise that no notice runs after it
    // returns.
    std::lock_guard guard(self->events_lock_);
    if (self->events_.frame) self->events_.frame();
}

void CmioCamera::Detach() {
    Stop();
    std::lock_guard guard(events_lock_);
    events_.frame = nullptr;
}

void CmioCamera::Wish(bool running, Size size) {
    std::lock_guard guard(wish_lock_);
    want_running_ = running;
    want_size_ = size;
}

SampleRef CmioCamera::TakeNewest(uint64_t* arrival_ns) {
    *arrival_ns = uint64_t(last_frame_ns_.load());
    std::lock_guard guard(queue_lock_);
    if (queue_ == nullptr) return {};
    SampleRef newest;
    // Drains the whole queue: each earlier buffer's reference is released as the next one is moved
    // into NEWEST, so only the newest survives.
    while (auto buffer = CMSimpleQueueDequeue(queue_))
        newest = SampleRef(static_cast<CMSampleBufferRef>(const_cast<void*>(buffer)));
    return newest;
}

// The first camera's first input stream; a different one (the camera came back) ends what ran
// on the old one.
void CmioCamera::Resolve() {
    auto devices = ObjectIds(kCMIOObjectSystemObject, GlobalAddress(kCMIOHardwarePropertyDevices));
    // 0 means no device and therefore no stream.
    CMIODeviceID device = devices.empty() ? 0 : devices[0];
    CMIOStreamID stream = 0;
    if (device) {
        auto streams = ObjectIds(device, {kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput,
                                          kCMIOObjectPropertyElementMain});
        stream = streams.empty() ? 0 : streams[0];
    }
    // Unchanged objects keep the running stream; a change stops it before the listener moves to
    // the new stream.
    if (device == device_ && stream == stream_) return;
    if (verbose_)
        std::fprintf(stderr, "tovra-pipewire: camera device %u stream %u\n", device, stream);
    Stop();
    if (stream_) Watch(stream_, kCMIOStreamPropertyFormatDescriptions, false);
    device_ = device;
    stream_ = stream;
    if (stream_) Watch(stream_, kCMIOStreamPropertyFormatDescriptions, true);
    // Makes the same Poll read the new stream's sizes, since ReadSizes runs right after Resolve.
    formats_changed_.store(true);
}

// The node keeps the last list while the camera is away: it stays listed and usable.
void CmioCamera::ReadSizes() {
    if (!stream_) return;
    std::vector<Size> sizes;
    ForEachYuy2(stream_, [&](CMFormatDescriptionRef, Size size) {
        bool seen = false;
        // Formats that share a size collapse into one entry, kept in the order of the stream's
        // list.
        for (auto& s : sizes)
            seen = seen || s == size;
        if (!seen) sizes.push_back(size);
        // Returning false walks every format.
        return false;
    });
    // An empty list is not published, so consumers keep the last sizes; an unchanged list is not
    // sent again.
    if (sizes.empty() || sizes == sizes_) return;
    sizes_ = sizes;
    if (verbose_)
        std::fprintf(stderr, "tovra-pipewire: the camera offers %zu sizes\n", sizes.size());
    if (events_.sizes) events_.sizes(sizes_);
}

void CmioCamera::Start(Size size) {
    bool chosen = false;
    // The first YUY2 format of exactly SIZE is set on the stream; the walk stops there whether or
    // not the set succeeded.
    ForEachYuy2(stream_, [&](CMFormatDescriptionRef format, Size s) {
        if (!(s == size)) return false;
        auto address = GlobalAddress(kCMIOStreamPropertyFormatDescription);
        chosen = CMIOObjectSetPropertyData(stream_, &address, 0, nullptr, sizeof format, &format) ==
                 noErr;
        return true;
    });
    if (!chosen) {
        if (verbose_)
            std::fprintf(stderr, "tovra-pipewire: the camera refused %dx%d\n", size.width,
                         size.height);
        return;
    }
    CMSimpleQueueRef queue = nullptr;
    // From here the queue callback may fire; a failure leaves running_ false, so Poll retries
    // later.
    if (CMIOStreamCopyBufferQueue(stream_, OnQueueAltered, this, &queue) != noErr || !queue) return;
    {
        std::lock_guard guard(queue_lock_);
        queue_ = queue;
    }
    // A refused start releases the queue under the lock, so TakeNewest cannot dequeue from a
    // released queue.
    if (CMIODeviceStartStream(device_, stream_) != noErr) {
        std::lock_guard guard(queue_lock_);
        CFRelease(queue_);
        queue_ = nullptr;
        return;
    }
    running_ = true;
    running_size_ = size;
    // Silence is counted from this start, not from a frame of an earlier run.
    last_frame_ns_.store(NowNs());
    if (verbose_)
        std::fprintf(stderr, "tovra-pipewire: camera stream started at %dx%d\n", size.width,
                     size.height);
}

void CmioCamera::Stop() {
    // Calling Stop on a stream that is not running does nothing, so the destructor and Resolve may
    // both call it.
    if (!running_) return;
    CMIODeviceStopStream(device_, stream_);
    running_ = false;
    // The queue is released under the same lock that TakeNewest holds while it dequeues.
    std::lock_guard guard(queue_lock_);
    if (queue_) CFRelease(queue_);
    queue_ = nullptr;
    if (verbose_) std::fprintf(stderr, "tovra-pipewire: camera stream stopped\n");
}

void CmioCamera::Poll() {
    auto now = Clock::now();
    // Resolve runs at least once every kCheckEvery even without a device notice.
    bool check = now >= next_check_;
    if (check) next_check_ = now + kCheckEvery;
    if (devices_changed_.exchange(false) || check) Resolve();
    if (formats_changed_.exchange(false)) ReadSizes();
    bool want;
    Size size;
    {
        std::lock_guard guard(wish_lock_);
        // A zero width means no size was negotiated, which counts as not wanting the stream.
        want = want_running_ && want_size_.width > 0;
        size = want_size_;
    }
    if (running_) {
        auto silent_ns = NowNs() - last_frame_ns_.load();
        // For example, no queue change for more than 3 s counts as silent.
        bool silent = silent_ns > std::chrono::nanoseconds(kSilenceLimit).count();
        if (!want || !(size == running_size_) || silent) {
            if (silent && verbose_)
                std::fprintf(stderr, "tovra-pipewire: no frames for a while; restarting\n");
            Stop();
            // A silent stream also forces a re-resolve on the next Poll, since its device may have
            // changed.
            if (silent) devices_changed_.store(true);
        }
    }
    // A refused start is tried again a little later, not on every slice.
    if (!running_ && want && stream_ && now >= retry_at_) {
        Start(size);
        // Only a failed start sets the retry time: a start refused at t is tried again at t + 1 s.
        if (!running_) retry_at_ = now + kCheckEvery;
    }
}

}  // namespace desktop
