/*
 * Checks each received frame against the announced types and StreamTiming, then wraps its picture
 * region as a block buffer. It builds a sample buffer with timing and host time, enqueues it and
 * calls the program's queue-altered callback. StreamTiming is told of every outcome and supplies
 * the outgoing timing and sequence numbers. The callback fields are guarded by their own mutex.
 */
#include "FrameDelivery.h"

#include <CoreMedia/CMBlockBuffer.h>
#include <CoreMedia/CMSampleBuffer.h>
#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <mach/mach.h>

#include "Diagnostics.h"
#include "PlugInStatus.h"

namespace CMIO::DP::Sample {

namespace {

using DPA::Sample::ArrivedFrame;
using DPA::Sample::TimeRecord;
using tovra::cf::Holder;

CMTime ToTime(const TimeRecord& t) {
    return CMTime{t.value, t.timescale, t.flags, t.epoch};
}

FrameTime TimeOf(const DPA::Sample::FrameInfo& info) {
    FrameTime t;
    t.hostTime = info.hostTime;
    t.timing.duration = ToTime(info.timing.duration);
    t.timing.presentationTimeStamp = ToTime(info.timing.presentationTimeStamp);
    t.timing.decodeTimeStamp = ToTime(info.timing.decodeTimeStamp);
    t.discontinuityFlags = info.discontinuityFlags;
    return t;
}

// Called by the block buffer when its last reference goes; it returns the region to the task with
// vm_deallocate, using the block's own address and size.
void FreeRegion(void*, void* block, size_t size) {
    vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(block), size);
}

const CMBlockBufferCustomBlockSource kRegionSource = {kCMBlockBufferCustomBlockSourceVersion,
                                                      nullptr, FreeRegion, nullptr};

// The block buffer takes the region over only when it was made; otherwise the region stays
// with its owner, which releases it.
Holder<CMBlockBufferRef> WrapRegion(DPA::Sample::VMRegion& region) {
    CMBlockBufferRef block = nullptr;
    // With kCFAllocatorNull and the custom source, FreeRegion does the freeing. If this throws,
    // Release is skipped and the region keeps its memory.
    ThrowIfError(CMBlockBufferCreateWithMemoryBlock(nullptr, region.Data(), region.Size(),
                                                    kCFAllocatorNull, &kRegionSource, 0,
                                                    region.Size(), 0, &block));
    region.Release();
    return Holder<CMBlockBufferRef>(block);
}

// The host time is attached as a signed 64-bit CFNumber that propagates to buffers derived from
// this one.
void AttachHostTime(CMSampleBufferRef buffer, uint64_t hostTime) {
    const int64_t value = int64_t(hostTime);
    Holder<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
    CMSetAttachment(buffer, kCMIOSampleBufferAttachmentKey_HostTime, number.get(),
                    kCMAttachmentMode_ShouldPropagate);
}

}  // namespace

FrameDelivery::FrameDelivery() {
    CMSimpleQueueRef queue = nullptr;
    ThrowIfError(CMSimpleQueueCreate(nullptr, kQueueCapacity, &queue));
    mQueue.reset(queue);
}

FrameDelivery::~FrameDelivery() {
    Drain();
}

void FrameDelivery::SetQueueAltered(CMIOObjectID stream, CMIODeviceStreamQueueAlteredProc proc,
                                    void* refCon) {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mStream = stream;
    mQueueAltered = proc;
    mQueueAlteredRefCon = refCon;
}

void FrameDelivery::MessageArrived(mach_msg_header_t* message, size_t held,
                                   const FrameTypeMap& types, TimingClock& clock) {
    ArrivedFrame frame;
    if (!DPA::Sample::TakeFrameArrived(message, held, frame)) {
        Print("CMIO::DP::Sample::FrameDelivery::MessageArrived: refused a malformed frame message");
        Refuse();
        return;
    }
    FrameArrived(std::move(frame), types, clock);
}

void FrameDelivery::FrameArrived(ArrivedFrame frame, const FrameTypeMap& types,
                                 TimingClock& clock) {
    const FrameTime time = TimeOf(frame.info);
    const FrameTypeMap::Entry* entry = types.Find(frame.info.frameType);
    // There are three refusals: an unknown type, a picture whose size is not the type's frameBytes
    // (for example, 1280x720 32ARGB expects 3,686,400), or timing that StreamTiming rejects.
    if (!entry || frame.picture.Size() != entry->frameBytes || !StreamTiming::Usable(time)) {
        Print("CMIO::DP::Sample::Stream::FrameArrived: refused a frame of type %u, %zu bytes",
              frame.info.frameType, frame.picture.Size());
        Refuse();
        return;  // the picture goes with `frame`
    }
    // A full queue (fullness 1.0, that is 30 of 30) drops the frame: its region is freed now and
    // the drop is reported to the timing.
    if (CMSimpleQueueGetFullness(Queue()) >= 1.0F) {
        frame.picture.Reset();
        mTiming.Dropped(time);
        return;
    }
    // A failed Deliver counts as lost; the region goes with the block buffer if it was made, else
    // with frame.
    try {
        Deliver(frame, time, entry->description.get(), clock);
    } catch (const StatusError& e) {
        Print("CMIO::DP::Sample::Stream::FrameArrived: failed, Error: %d", e.GetError());
        mTiming.Lost();
    }
}

void FrameDelivery::Deliver(ArrivedFrame& frame, const FrameTime& time,
                            CMFormatDescriptionRef description, TimingClock& clock) {
    const FrameTime out = mTiming.Deliver(time, clock);
    const size_t size = frame.picture.Size();
    Holder<CMBlockBufferRef> block = WrapRegion(frame.picture);
    const uint64_t sequenceNumber = mTiming.NextSequenceNumber();
    CMSampleBufferRef buffer = nullptr;
    ThrowIfError(CMIOSampleBufferCreate(nullptr, block.get(), description, 1, 1, &out.timing, 1,
                                        &size, sequenceNumber, out.discontinuityFlags, &buffer));
    AttachHostTime(buffer, out.hostTime);
    // On an enqueue failure the buffer is released here; that drops its hold on the block, and
    // with the Holder's release the region is freed.
    if (OSStatus status = CMSimpleQueueEnqueue(Queue(), buffer)) {
        CFRelease(buffer);
        ThrowStatus(status);
    }
    mTiming.Delivered();
    CMIODeviceStreamQueueAlteredProc proc;
    void* refCon;
    CMIOObjectID stream;
    {
        // The three callback fields are copied under the lock, so a concurrent SetQueueAltered
        // cannot mix old and new values.
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        proc = mQueueAltered;
        refCon = mQueueAlteredRefCon;
        stream = mStream;
    }
    // Outside the lock: the program may set its callback again from inside it.
    if (proc) proc(stream, buffer, refCon);
}

// Refusing means both a refusal count and a lost-frame report, which is what marks the next buffer
// discontinuous.
void FrameDelivery::Refuse() {
    ++mRefused;
    mTiming.Lost();
}

void FrameDelivery::Drain() {
    while (const void* buffer = CMSimpleQueueDequeue(Queue()))
        CFRelease(buffer);
}

}  // namespace CMIO::DP::Sample
