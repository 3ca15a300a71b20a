/*
 * Builds, sends and takes apart the frame message. EncodeFrameArrived lays out the header, one
 * out-of-line picture descriptor and the frame info, and SendFrameArrived sends that with a
 * time-out. TakeFrameArrived checks a received message's id, shape and picture region against its
 * frame type before moving the picture into the caller's ArrivedFrame.
 */
#include "FrameArrived.h"

#include <cstring>

#include "ReceivedMessage.h"

namespace CMIO::DPA::Sample {

using Messages::FrameArrivedMessage;

FrameArrivedMessage EncodeFrameArrived(mach_port_t framePort, const FrameInfo& info,
                                       const void* picture, uint32_t pictureSize) {
    FrameArrivedMessage m;
    // Zeroing leaves the local and voucher ports null, so no reply is expected, and no stack bytes
    // travel in padding.
    std::memset(&m, 0, sizeof(m));
    // Copy-send keeps the sender's right to the frame port, so it can serve later frames.
    m.head.msgh_bits = MACH_MSGH_BITS_COMPLEX | MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    m.head.msgh_size = sizeof(m);
    m.head.msgh_remote_port = framePort;
    m.head.msgh_id = kFrameArrived;
    m.body.msgh_descriptor_count = 1;
    m.frame.address = const_cast<void*>(picture);
    // With no deallocation the picture stays mapped in the sender, which shares the buffer across
    // queued frames.
    m.frame.deallocate = false;
    m.frame.copy = MACH_MSG_VIRTUAL_COPY;
    m.frame.type = MACH_MSG_OOL_DESCRIPTOR;
    m.frame.size = pictureSize;
    m.frameType = info.frameType;
    m.hostTime = info.hostTime;
    m.timing = info.timing;
    m.discontinuityFlags = info.discontinuityFlags;
    m.droppedFrameCount = info.droppedFrameCount;
    m.firstFrameTime = info.firstFrameTime;
    return m;
}

kern_return_t SendFrameArrived(mach_port_t framePort, const FrameInfo& info, const void* picture,
                               uint32_t pictureSize) {
    FrameArrivedMessage m = EncodeFrameArrived(framePort, info, picture, pictureSize);
    // The receive size of 0 makes this send-only. The time-out keeps a client that is not draining
    // its port from stalling the sender for more than 15 ms.
    return mach_msg(&m.head, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof(m), 0, MACH_PORT_NULL,
                    kFrameSendTimeoutMs, MACH_PORT_NULL);
}

bool TakeFrameArrived(mach_msg_header_t* message, size_t held, ArrivedFrame& out) {
    ReceivedMessage m(message, held);
    constexpr size_t kRegion = offsetof(FrameArrivedMessage, frame);
    FrameArrivedMessage f;
    // An unknown type gives FrameBytesOf 0 and is rejected. For type 5 the region must be 1920 ×
    // 1080 × 2 = 4147200 bytes.
    bool ok = m.Id() == kFrameArrived && m.HasShape(true, sizeof(f), 1) && m.Read(0, f) &&
              FrameBytesOf(f.frameType) != 0 && m.HasRegion(kRegion, FrameBytesOf(f.frameType));
    if (!ok) {
        mach_msg_destroy(message);
        return false;
    }
    out.picture = m.TakeRegion(kRegion);
    out.info.frameType = f.frameType;
    out.info.hostTime = f.hostTime;
    out.info.timing = f.timing;
    out.info.discontinuityFlags = f.discontinuityFlags;
    out.info.droppedFrameCount = f.droppedFrameCount;
    out.info.firstFrameTime = f.firstFrameTime;
    mach_msg_destroy(message);  // anything else it may carry (the remote right)
    return true;
}

}  // namespace CMIO::DPA::Sample
