// A message waiting on a receive right: the bytes as they travelled and the descriptors that
// carried its rights and out-of-line regions, in the order the bytes name them.
#pragma once

#include <cstdint>
#include <vector>

#include <mach/message.h>

#include "SharedFd.h"

namespace tovra::mach {

struct InboundMessage {
    std::vector<uint8_t> bytes;
    std::vector<UniqueFd> fds;
    // The right the message arrived by: MACH_MSG_TYPE_PORT_SEND or MACH_MSG_TYPE_PORT_SEND_ONCE.
    mach_msg_type_name_t via = MACH_MSG_TYPE_PORT_SEND;
    // The connection it arrived on: pooled regions go back to their sender through it.
    SharedFd origin;
};

// Header-only notification (id 71 and friends) as the port layer generates it.
InboundMessage MakeHeaderOnlyNotification(mach_msg_id_t id);
// No-senders notification (id 70) carrying the make-send count.
InboundMessage MakeNoSendersNotification(mach_port_mscount_t mscount);

}  // namespace tovra::mach
