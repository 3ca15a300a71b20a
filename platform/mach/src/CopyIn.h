// Copies a sender's region into a memfd through the kernel, so that memory the sender cannot
// read is refused with an error instead of faulting inside mach_msg.
#pragma once

#include <cstddef>

#include <mach/message.h>

namespace tovra::mach {

// Writes SIZE bytes from DATA at the start of FD: MACH_SEND_INVALID_MEMORY when any of them
// cannot be read, MACH_SEND_NO_BUFFER when the memfd cannot take them.
mach_msg_return_t CopyIn(int fd, const void* data, size_t size);

// The same into MAPPING, FD's own shared mapping: the kernel first faults the source pages in
// for reading (refusing unreadable ones) and a plain memcpy does the copy, as fast as the
// unchecked one. Pages the caller unmaps from another thread meanwhile are its own race.
mach_msg_return_t CopyIn(int fd, void* mapping, const void* data, size_t size);

}  // namespace tovra::mach
