// Checked view of a Mach message that arrived from another process. Every field is read
// through bounds-checked copies; rights and out-of-line regions are taken out of the message
// exactly once, so that destroying the message afterwards releases only what nobody took.
#pragma once

#include <cstddef>
#include <cstdint>

#include <bytes/ByteReader.h>
#include <mach/message.h>

#include "PortRight.h"
#include "VMRegion.h"

namespace CMIO::DPA::Sample {

class ReceivedMessage {
public:
    // `held` is the number of bytes the buffer really holds. Fields are read only within both
    // `held` and the header's size field; a message whose size field claims more than the
    // buffer holds, or less than a header, has no valid shape.
    ReceivedMessage(mach_msg_header_t* message, size_t held);

    mach_msg_header_t* Raw() const { return message_; }
    mach_msg_id_t Id() const { return head_.msgh_id; }
    mach_msg_bits_t Bits() const { return head_.msgh_bits; }
    uint32_t Size() const { return head_.msgh_size; }
    bool IsComplex() const { return (head_.msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0; }
    mach_port_t LocalPort() const { return head_.msgh_local_port; }
    mach_port_t RemotePort() const { return head_.msgh_remote_port; }

    // Complex bit, exact size and (for a complex message) descriptor count as expected.
    bool HasShape(bool complex, uint32_t size, uint32_t descriptors) const;

    template <typename T>
    bool Read(size_t offset, T& out) const {
        return reader_.Read(offset, out);
    }
    const bytes::ByteReader& Reader() const { return reader_; }

    // A port descriptor at `offset` with the received disposition; a null name passes when
    // `mayBeNull` (its disposition is not looked at then).
    bool HasPort(size_t offset, mach_msg_type_name_t disposition, bool mayBeNull) const;
    // An out-of-line descriptor at `offset` whose size is `bytes`.
    bool HasRegion(size_t offset, uint64_t bytes) const;

    PortRight TakePort(size_t offset);
    VMRegion TakeRegion(size_t offset);

private:
    mach_msg_header_t* message_;
    bytes::ByteReader reader_;
    mach_msg_header_t head_;
};

}  // namespace CMIO::DPA::Sample
