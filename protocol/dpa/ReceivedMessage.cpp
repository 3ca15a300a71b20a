/*
 * Wraps a received buffer so that every field is copied out through a ByteReader limited to both
 * the bytes held and the header's size field. The shape and descriptor checks only read. The Take
 * methods move a right or region into an owner and blank its descriptor in place, so a later
 * destroy of the message releases only what was left.
 */
#include "ReceivedMessage.h"

#include <algorithm>

namespace CMIO::DPA::Sample {

namespace {

mach_msg_header_t HeaderOf(const mach_msg_header_t* message, size_t held) {
    mach_msg_header_t head{};
    bytes::ByteReader(message, held).Read(0, head);
    return head;
}

}  // namespace

// The header is read once to limit the reader and again to keep a copy, so the accessors never
// reread the buffer.
ReceivedMessage::ReceivedMessage(mach_msg_header_t* message, size_t held)
    : message_(message),
      reader_(message, std::min<size_t>(HeaderOf(message, held).msgh_size, held)),
      head_(HeaderOf(message, held)) {}

bool ReceivedMessage::HasShape(bool complex, uint32_t size, uint32_t descriptors) const {
    // Comparing reader_.size() catches a size field larger than the buffer. With a size field of
    // 64 and 40 bytes held, the reader covers only 40, so the shape fails.
    if (IsComplex() != complex || Size() != size || reader_.size() != size) return false;
    if (!complex) return true;
    mach_msg_body_t body{};
    return reader_.Read(sizeof(mach_msg_header_t), body) &&
           body.msgh_descriptor_count == descriptors;
}

bool ReceivedMessage::HasPort(size_t offset, mach_msg_type_name_t disposition,
                              bool mayBeNull) const {
    mach_msg_port_descriptor_t d{};
    if (!reader_.Read(offset, d) || d.type != MACH_MSG_PORT_DESCRIPTOR) return false;
    if (d.name == MACH_PORT_NULL) return mayBeNull;
    return d.disposition == disposition;
}

bool ReceivedMessage::HasRegion(size_t offset, uint64_t bytes) const {
    mach_msg_ool_descriptor_t d{};
    if (!reader_.Read(offset, d) || d.type != MACH_MSG_OOL_DESCRIPTOR) return false;
    if (d.size != bytes) return false;
    // A null address is accepted only for an empty region.
    return d.size == 0 || d.address != nullptr;
}

PortRight ReceivedMessage::TakePort(size_t offset) {
    mach_msg_port_descriptor_t d{};
    if (!reader_.Read(offset, d) || d.type != MACH_MSG_PORT_DESCRIPTOR) return PortRight();
    PortRight right(d.name);
    // Blanking the name in the message means a later destroy of the message skips this right,
    // which the returned PortRight now releases.
    d.name = MACH_PORT_NULL;
    bytes::ByteWriter(message_, reader_.size()).Write(offset, d);
    return right;
}

VMRegion ReceivedMessage::TakeRegion(size_t offset) {
    mach_msg_ool_descriptor_t d{};
    if (!reader_.Read(offset, d) || d.type != MACH_MSG_OOL_DESCRIPTOR) return VMRegion();
    VMRegion region = VMRegion::Adopt(d.address, d.size);
    // Clearing address and size keeps a later destroy of the message from deallocating memory the
    // returned VMRegion now owns.
    d.address = nullptr;
    d.size = 0;
    bytes::ByteWriter(message_, reader_.size()).Write(offset, d);
    return region;
}

}  // namespace CMIO::DPA::Sample
