// Hands a queued message to a receiver: maps its out-of-line regions, names its rights in the
// receiver's space and writes the Mach layout plus trailer into the receive buffer.
#pragma once

#include <mach/message.h>

#include "InboundMessage.h"

namespace tovra::mach {

class Port;
class Space;

// Space locked. Takes the front message of FROM. A message that does not fit RCV_SIZE is
// destroyed (or, with MACH_RCV_LARGE, left queued with its size reported).
mach_msg_return_t Deliver(Space& s, Port& from, mach_msg_header_t* msg, mach_msg_size_t rcvSize,
                          mach_msg_option_t option);

}  // namespace tovra::mach
