// How a Mach message travels as one SOCK_SEQPACKET packet. The packet holds the message's own
// bytes (msgh_size of them); where the message names a port right, the name field holds
// kCarried and the right travels as a descriptor (SCM_RIGHTS), as does each out-of-line region
// (a sealed memfd with a copy of the bytes). Descriptors are attached in message order: the reply
// right of the header first, then one per carried descriptor. Dispositions are written in their
// received form (PORT_SEND / PORT_SEND_ONCE) and the header's remote, voucher and local-type
// fields are zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mach/message.h>

#include "InboundMessage.h"

namespace tovra::mach::wire {

inline constexpr uint32_t kCarried = 1;
inline constexpr size_t kBodyOffset = sizeof(mach_msg_header_t);
inline constexpr size_t kFirstDescriptor = sizeof(mach_msg_base_t);
inline constexpr size_t kTypeByte = offsetof(mach_msg_type_descriptor_t, type);
inline constexpr size_t kMaxFds = 1 + kTovraMaxDescriptors;

// Seals a region must carry before a receiver maps it: its size and bytes are fixed.
int RequiredSeals();

// Size of the descriptor of TYPE, or 0 for a type this layer does not carry.
size_t DescriptorSize(uint8_t type);

// Checks a packet from a peer: sizes, header fields, descriptor count and kinds, dispositions,
// and that each attached descriptor is what its place says (a connected AF_UNIX SOCK_SEQPACKET
// socket for a right, one that nothing was ever sent through for a send-once right, a sealed
// memfd at least as large as the region for out-of-line data).
// A packet that fails any check must be dropped.
bool Check(const InboundMessage& m);

}  // namespace tovra::mach::wire
