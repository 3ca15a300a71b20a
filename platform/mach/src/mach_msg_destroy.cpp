// Releasing what a message holds.
#include <bytes/ByteReader.h>
#include <mach/message.h>
#include <mach/port.h>
#include <mach/vm_map.h>

namespace {

void DestroyRight(mach_port_name_t name, mach_msg_type_name_t disposition) {
    // Null and dead names hold no right, so there is nothing to release.
    if (!MACH_PORT_VALID(name)) return;
    switch (disposition) {
        case MACH_MSG_TYPE_PORT_SEND:
        case MACH_MSG_TYPE_PORT_SEND_ONCE:
            mach_port_deallocate(mach_task_self(), name);
            break;
        case MACH_MSG_TYPE_PORT_RECEIVE:
            // A receive right holds one reference; dropping it releases the right.
            mach_port_mod_refs(mach_task_self(), name, MACH_PORT_RIGHT_RECEIVE, -1);
            break;
        default:
            break;  // copy and make dispositions hold no right of their own
    }
}

}  // namespace

void mach_msg_destroy(mach_msg_header_t* msg) {
    if (!msg) return;
    DestroyRight(msg->msgh_remote_port, MACH_MSGH_BITS_REMOTE(msg->msgh_bits));
    if (!(msg->msgh_bits & MACH_MSGH_BITS_COMPLEX)) return;
    // The reader is bounded by msgh_size, so the descriptor walk stops at the message's end even
    // if count claims more descriptors.
    const bytes::ByteReader r(msg, msg->msgh_size);
    uint32_t count = 0;
    if (!r.Read(sizeof(mach_msg_header_t), count)) return;
    size_t off = sizeof(mach_msg_base_t);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0xff;
        // The walk stops at the first descriptor it cannot read or does not know. Its size is
        // unknown, so no later descriptor can be located and any that follow stay unreleased.
        if (!r.Read(off + offsetof(mach_msg_type_descriptor_t, type), type)) return;
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            mach_msg_port_descriptor_t d{};
            if (!r.Read(off, d)) return;
            DestroyRight(d.name, d.disposition);
            off += sizeof(d);
        } else if (type == MACH_MSG_OOL_DESCRIPTOR) {
            mach_msg_ool_descriptor_t d{};
            if (!r.Read(off, d)) return;
            // A zero-size region was never mapped, so nothing is deallocated for it.
            if (d.size > 0)
                vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(d.address), d.size);
            off += sizeof(d);
        } else {
            return;
        }
    }
}
