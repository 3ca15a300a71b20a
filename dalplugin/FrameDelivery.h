// Turns the assistant's frame messages into sample buffers in the stream's queue, on the
// stream's message thread (the queue's only producer). The picture memory that came with a
// message becomes the buffer's block without a copy and is released exactly once: when the
// buffer is freed, or at once when the frame is dropped or refused. A frame that is malformed,
// of a type never announced or of the wrong size is refused and the next buffer carries an
// unknown discontinuity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <CoreMedia/CMSimpleQueue.h>
#include <CoreMediaIO/CMIOHardwareObject.h>
#include <mach/message.h>
#include <tovra/cf/Object.h>

#include "FrameTypeMap.h"
#include "StreamTiming.h"
#include "protocol/dpa/FrameArrived.h"

namespace CMIO::DP::Sample {

class FrameDelivery {
public:
    static constexpr int32_t kQueueCapacity = 30;

    FrameDelivery();
    ~FrameDelivery();
    FrameDelivery(const FrameDelivery&) = delete;
    FrameDelivery& operator=(const FrameDelivery&) = delete;

    CMSimpleQueueRef Queue() const { return mQueue.get(); }
    StreamTiming& Timing() { return mTiming; }

    // The program's queue-altered callback (null to clear it).
    void SetQueueAltered(CMIOObjectID stream, CMIODeviceStreamQueueAlteredProc proc, void* refCon);

    // Takes a received message: every right and region it carries is consumed.
    void MessageArrived(mach_msg_header_t* message, size_t held, const FrameTypeMap& types,
                        TimingClock& clock);
    // The frame of a well-formed message.
    void FrameArrived(DPA::Sample::ArrivedFrame frame, const FrameTypeMap& types,
                      TimingClock& clock);

    // Releases every buffer left in the queue; only while nobody produces.
    void Drain();

    uint64_t RefusedFrames() const { return mRefused; }

private:
    void Deliver(DPA::Sample::ArrivedFrame& frame, const FrameTime& time,
                 CMFormatDescriptionRef description, TimingClock& clock);
    void Refuse();

    tovra::cf::Holder<CMSimpleQueueRef> mQueue;
    StreamTiming mTiming;
    std::mutex mCallbackMutex;
    CMIOObjectID mStream = 0;
    CMIODeviceStreamQueueAlteredProc mQueueAltered = nullptr;
    void* mQueueAlteredRefCon = nullptr;
    uint64_t mRefused = 0;
};

}  // namespace CMIO::DP::Sample
