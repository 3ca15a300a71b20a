#include "StatesChanged.h"

#include <cstring>

#include <bytes/ByteReader.h>

namespace CMIO::DPA::Sample {

Messages::Notification EncodeStatesChanged(mach_port_t notificationPort, NotificationId id) {
    Messages::Notification m;
    std::memset(&m, 0, sizeof(m));
    m.head.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
    m.head.msgh_size = sizeof(m);
    m.head.msgh_remote_port = notificationPort;
    m.head.msgh_id = id;
    return m;
}

kern_return_t SendStatesChanged(mach_port_t notificationPort, NotificationId id) {
    Messages::Notification m = EncodeStatesChanged(notificationPort, id);
    // Sent under the assistant's state mutex: a receiver that keeps its port full must not
    // hold the service up, so a notification that cannot go at once is dropped.
    kern_return_t kr = mach_msg(&m.head, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof(m), 0,
                                MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    if (kr != KERN_SUCCESS) mach_msg_destroy(&m.head);
    return kr;
}

std::optional<NotificationId> ReadStatesChanged(const mach_msg_header_t* message, size_t held) {
    mach_msg_header_t head{};
    if (!bytes::ByteReader(message, held).Read(0, head)) return std::nullopt;
    if ((head.msgh_bits & MACH_MSGH_BITS_COMPLEX) || head.msgh_size != sizeof(head))
        return std::nullopt;
    switch (head.msgh_id) {
        case kDeviceStatesChanged:
        case kControlStatesChanged:
        case kPropertyStatesChanged:
            return NotificationId(head.msgh_id);
        default:
            return std::nullopt;
    }
}

}  // namespace CMIO::DPA::Sample
