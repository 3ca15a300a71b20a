/*
 * Implements a virtual camera plug-in on the CMIO DP kit with one device that has one input
 * stream. The exported factory creates a PlugIn; its initialisation creates the Device, which
 * creates the Stream, and each new object ID is published to the system. While started, the
 * stream's generator thread builds one YUYV frame per period, wraps it in a sample buffer carrying
 * presentation and host times, pushes it onto a 30-entry simple queue and calls the client's
 * queue-altered callback. Teardown undoes this in reverse: the device is unplugged and announced
 * dead, then the stream is stopped and removed, which joins the thread and drains the queue.
 */
#include "TestCamera.h"

#include <mach/mach_time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace testcamera {
namespace {

// Presentation times always advance by this fixed step, whatever rate the generator runs at. Frame
// n is stamped n*1000/30000 s; for example, frame 60 is stamped at 2 s.
constexpr int32_t kTimescale = 30000;
constexpr int64_t kFrameTicks = 1000;  // 1/30 s

// Frames a second of the generator: TOVRA_TEST_CAMERA_FPS, default 30.
double FramesPerSecond() {
    const char* text = std::getenv("TOVRA_TEST_CAMERA_FPS");
    // atof returns 0 for text that is not a number. The range check then falls back to 30, as it
    // does for "2000" or "-5"; "15" gives 15.
    double fps = text != nullptr ? std::atof(text) : 30.0;
    return fps > 0 && fps <= 1000 ? fps : 30.0;
}

// Custom block-source free routine. It returns the malloc'd frame bytes once the block buffer that
// wraps them is released.
void FreeFrame(void*, void* block, size_t) {
    std::free(block);
}

CMFormatDescriptionRef MakeFormat(int32_t width, int32_t height) {
    CMFormatDescriptionRef format = nullptr;
    CMVideoFormatDescriptionCreate(nullptr, kCMPixelFormat_422YpCbCr8_yuvs, width, height, nullptr,
                                   &format);
    return format;
}

// One call covers both cases. Alive publishes the one ID and kills none; otherwise it publishes
// none and kills the one ID. The same pointer serves both arrays, since the array with count zero
// is not read.
void Publish(CMIO::DP::PlugIn& plug_in, CMIOObjectID owner, CMIOObjectID id, bool alive) {
    CMIOObjectsPublishedAndDied(plug_in.GetInterface(), owner, alive ? 1 : 0, &id, alive ? 0 : 1,
                                &id);
}

}  // namespace

Stream::Stream(CMIOStreamID id, CMIO::DP::PlugIn& plug_in, CMIO::DP::Device& device)
    : CMIO::DP::Stream(id, plug_in, device, kCMIODevicePropertyScopeInput, 1) {
    // Holds at most 30 sample buffers. Deliver drops frames once it is full.
    CMSimpleQueueCreate(nullptr, 30, &queue_);
}

Stream::~Stream() {
    Stop();
    CFRelease(queue_);
}

void Stream::Initialize() {
    CMIO::DP::Stream::Initialize();
    GetFormatList().SetFrameRatePropertiesEnabled(true);
    // Offers two formats, 640x480 and 1280x720, each at 30 fps only. Index 0, the 640x480 format,
    // becomes current below.
    for (auto [width, height] : {std::pair{640, 480}, std::pair{1280, 720}}) {
        CMFormatDescriptionRef format = MakeFormat(width, height);
        GetFormatList().AddFormat(format);
        GetFormatList().SetFrameRates(format, {30.0});
        CFRelease(format);
    }
    GetFormatList().SetCurrentFormat(GetFormatList().GetFormatByIndex(0), false);
    GetFormatList().SetCurrentFrameRate(30.0, false);
    CFTypeRef clock = nullptr;
    CMIOStreamClockCreate(nullptr, CFSTR("testcamera"), this, CMTimeMake(1, 10), 100, 10, &clock);
    GetClockProperty().SetClock(clock);
}

void Stream::Teardown() {
    // Stop must come first so that the generator thread no longer reads the current format when
    // the formats are removed.
    Stop();
    GetFormatList().RemoveAllFormats();
    CMIOStreamClockInvalidate(GetClockProperty().GetClock());
    GetClockProperty().SetClock(nullptr);
    CMIO::DP::Stream::Teardown();
}

CFStringRef Stream::CopyStreamName() const {
    return CFSTR("Test Camera Stream");
}

void Stream::Start() {
    // exchange returns the previous value, so a second Start is a no-op. Without this check,
    // assigning a new thread over a still-joinable generator_ would call std::terminate.
    if (running_.exchange(true)) return;
    generator_ = std::thread([this] { Generate(); });
    SetStreaming(true);
}

void Stream::Stop() {
    // If the stream is not running, this returns at once, which makes Stop safe to call from both
    // Teardown and the destructor. The thread is joined before the queue is drained, so no frame
    // can be enqueued after draining.
    if (!running_.exchange(false)) return;
    generator_.join();
    while (const void* buffer = CMSimpleQueueDequeue(queue_))
        CFRelease(buffer);
    SetStreaming(false);
}

// Storing a null callback switches off notifications and returns no queue. Otherwise the queue
// gets an extra retain, because the caller owns the returned copy.
CMSimpleQueueRef Stream::CopyBufferQueue(CMIODeviceStreamQueueAlteredProc callback, void* context) {
    context_.store(context);
    callback_.store(callback);
    if (callback == nullptr) return nullptr;
    CFRetain(queue_);
    return queue_;
}

// Deadlines are absolute, so time spent in Deliver does not add drift. If a frame runs late,
// sleep_until returns at once and the loop catches up. The frame number also advances for frames
// that Deliver drops.
void Stream::Generate() {
    using Clock = std::chrono::steady_clock;
    auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / FramesPerSecond()));
    auto next = Clock::now();
    for (UInt64 number = 0; running_.load(); ++number) {
        Deliver(number);
        next += period;
        std::this_thread::sleep_until(next);
    }
}

void Stream::Deliver(UInt64 number) {
    CMFormatDescriptionRef format = GetFormatList().GetCurrentFormat();
    CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format);
    size_t length = size_t(size.width) * size.height * 2;
    // With the queue full (30 pending), the frame is dropped. The flag marks the next buffer that
    // is delivered as following an overrun.
    if (CMSimpleQueueGetFullness(queue_) >= 1.0F) {
        pending_flags_ |= kCMIOSampleBufferDiscontinuityFlag_BufferOverrun;
        return;
    }
    auto* bytes = static_cast<UInt8*>(std::malloc(length));
    // Two bytes per pixel: luma at even offsets, neutral chroma (128) at odd ones. At 640x480 that
    // is 614400 bytes. Luma is the pixel index plus the frame number mod 256, so in frame 3, pixel
    // 0 has luma 3 and pixel 1 has luma 4.
    for (size_t i = 0; i < length; i += 2) {
        bytes[i] = static_cast<UInt8>((i / 2 + number) & 0xFF);
        bytes[i + 1] = 128;
    }
    CMBlockBufferCustomBlockSource source{kCMBlockBufferCustomBlockSourceVersion, nullptr,
                                          FreeFrame, nullptr};
    CMBlockBufferRef block = nullptr;
    // kCFAllocatorNull together with the custom source means FreeFrame frees the bytes. If
    // creation fails, nothing owns them yet, so they are freed here.
    if (CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, length, kCFAllocatorNull, &source, 0,
                                           length, 0, &block) != noErr) {
        std::free(bytes);
        return;
    }
    CMSampleTimingInfo timing{CMTimeMake(kFrameTicks, kTimescale),
                              CMTimeMake(int64_t(number) * kFrameTicks, kTimescale),
                              kCMTimeInvalid};
    CMSampleBufferRef buffer = nullptr;
    // sequence_ starts at the all-ones value, so the pre-increment makes the first buffer's
    // sequence number 0. The pending flags are cleared only after they have been attached.
    CMIOSampleBufferCreate(nullptr, block, format, 1, 1, &timing, 1, &length, ++sequence_,
                           pending_flags_, &buffer);
    CFRelease(block);
    pending_flags_ = 0;
    UInt64 host = mach_absolute_time();
    CFNumberRef host_time = CFNumberCreate(nullptr, kCFNumberSInt64Type, &host);
    CMSetAttachment(buffer, kCMIOSampleBufferAttachmentKey_HostTime, host_time,
                    kCMAttachmentMode_ShouldPropagate);
    CFRelease(host_time);
    CMSimpleQueueEnqueue(queue_, buffer);
    // The callback is loaded atomically because CopyBufferQueue may change it from another thread
    // while frames are being generated.
    if (auto callback = callback_.load()) callback(GetObjectID(), buffer, context_.load());
}

Device::Device(CMIO::DP::PlugIn& plug_in, CMIODeviceID id) : CMIO::DP::Device(id, plug_in) {}

CFStringRef Device::CopyDeviceManufacturerName() const {
    bool found = CFBundleGetBundleWithIdentifier(CFSTR("com.tovra.test.TestCamera")) != nullptr;
    return found ? CFSTR("Tovra Tests") : CFSTR("(bundle not found)");
}

void Device::Initialize() {
    CMIO::DP::Device::Initialize();
    CMIOObjectID stream_id = 0;
    // The stream object is created with this device as its owner. Its ID is published only after
    // the stream has been initialized and added.
    CMIOObjectCreate(GetPlugIn().GetInterface(), GetObjectID(), kCMIOStreamClassID, &stream_id);
    stream_ = std::make_unique<Stream>(stream_id, GetPlugIn(), *this);
    stream_->Initialize();
    AddStream(*stream_);
    Publish(GetPlugIn(), GetObjectID(), stream_id, true);
}

void Device::Teardown() {
    // Reverse of Initialize: the stream is stopped and removed from the device before its own
    // teardown and destruction.
    StopAllStreams();
    RemoveStream(*stream_);
    stream_->Teardown();
    stream_.reset();
    CMIO::DP::Device::Teardown();
}

PlugIn::PlugIn(CFUUIDRef type) : CMIO::DP::PlugIn(type) {}

void PlugIn::InitializeWithObjectID(CMIOObjectID object_id) {
    // When this environment variable is set, initialisation throws before any device exists, so
    // Teardown finds device_ empty.
    if (std::getenv("TOVRA_TEST_CAMERA_FAIL_INIT") != nullptr)
        throw CMIO::Exception(kCMIOHardwareNotRunningError);
    CMIO::DP::PlugIn::InitializeWithObjectID(object_id);
    CMIOObjectID device_id = 0;
    CMIOObjectCreate(GetInterface(), object_id, kCMIODeviceClassID, &device_id);
    device_ = std::make_unique<Device>(*this, device_id);
    device_->Initialize();
    AddDevice(*device_);
    // The unlocker releases the plug-in's state mutex for the rest of this scope, so the publish
    // call runs without it held.
    CMIO::Mutex::Unlocker unlocker(GetStateMutex());
    Publish(*this, kCMIOObjectSystemObject, device_id, true);
}

void PlugIn::Teardown() {
    if (device_) {
        // The ID is saved before the device is unplugged so that its death can be announced. The
        // braces limit the unlocked stretch to the publish call.
        CMIOObjectID id = device_->GetObjectID();
        device_->Unplug();
        {
            CMIO::Mutex::Unlocker unlocker(GetStateMutex());
            Publish(*this, kCMIOObjectSystemObject, id, false);
        }
        RemoveDevice(*device_);
        device_->Teardown();
        device_.reset();
    }
    CMIO::DP::PlugIn::Teardown();
}

}  // namespace testcamera

namespace {

bool IsCameraType(CFUUIDRef type) {
    // A null type is refused before it is compared with the hardware plug-in type.
    return type != nullptr && CFEqual(type, kCMIOHardwarePlugInTypeID);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* TestCameraNewPlugIn(CFAllocatorRef, CFUUIDRef type) {
    if (!IsCameraType(type)) return nullptr;
    auto* plug_in = new testcamera::PlugIn(type);
    // The new object takes a reference for the interface handed back to the host.
    plug_in->Retain();
    return plug_in->GetInterface();
}

// A factory that never makes a plug-in.
__attribute__((visibility("default"))) void* TestCameraNullPlugIn(CFAllocatorRef, CFUUIDRef) {
    return nullptr;
}
}
