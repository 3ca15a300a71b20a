// The frame message (id 3): the assistant sends one per picture to each streaming client's
// frame port; the plug-in takes the picture memory out of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mach/message.h>

#include "MessageSet.h"
#include "VMRegion.h"

namespace CMIO::DPA::Sample {

// Everything a frame message says besides the picture bytes.
struct FrameInfo {
    FrameType frameType = 0;
    uint64_t hostTime = 0;
    TimingRecord timing{};
    uint32_t discontinuityFlags = 0;
    uint32_t droppedFrameCount = 0;
    uint64_t firstFrameTime = 0;
};

inline constexpr mach_msg_timeout_t kFrameSendTimeoutMs = 15;

// The 144-byte message for `framePort` (a send right the sender keeps). The picture travels by
// virtual copy and stays the sender's.
Messages::FrameArrivedMessage EncodeFrameArrived(mach_port_t framePort, const FrameInfo& info,
                                                 const void* picture, uint32_t pictureSize);

// Sends with a 15 ms time-out; answers the send result. A failed send transfers nothing: the
// frame port and the picture buffer (shared by every queued frame) stay the caller's, so the
// message must not be destroyed afterwards; that would release the client's frame port and
// unmap the buffer under the other clients' frames.
kern_return_t SendFrameArrived(mach_port_t framePort, const FrameInfo& info, const void* picture,
                               uint32_t pictureSize);

struct ArrivedFrame {
    FrameInfo info;
    VMRegion picture;
};

// Takes a received frame message. On success `out` owns the picture memory. A message that is
// not a well-formed frame message, or whose picture size is not the size of its frame type, is
// destroyed (its memory and rights released) and false is answered.
bool TakeFrameArrived(mach_msg_header_t* message, size_t held, ArrivedFrame& out);

}  // namespace CMIO::DPA::Sample
