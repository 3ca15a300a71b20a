// The header-only notifications the assistant sends to a registered notification port: device
// states (id 0), control states (id 1) or property states (id 2) changed.
#pragma once

#include <cstddef>
#include <optional>

#include <mach/message.h>

#include "MessageSet.h"

namespace CMIO::DPA::Sample {

// The 24-byte message for a send-once right, moved with the message.
Messages::Notification EncodeStatesChanged(mach_port_t notificationPort, NotificationId id);

// Sends only if the port takes it at once, consuming the send-once right. On failure the
// message is destroyed, which releases the right; the kernel code is answered.
kern_return_t SendStatesChanged(mach_port_t notificationPort, NotificationId id);

// The id of a received states-changed notification; nothing for any other message (the
// caller decides what to do with those, e.g. the send-once notification of a dead peer).
std::optional<NotificationId> ReadStatesChanged(const mach_msg_header_t* message, size_t held);

}  // namespace CMIO::DPA::Sample
