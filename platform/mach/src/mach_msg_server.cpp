// The MIG server loop.
#include <cstring>
#include <memory>

#include <mach/message.h>
#include <mach/mig_errors.h>

namespace {

// Whether the request's own rights and regions are to be destroyed: DEMUX failed it without
// taking them over.
bool RequestRejected(const mig_reply_error_t& reply) {
    return !(reply.Head.msgh_bits & MACH_MSGH_BITS_COMPLEX) && reply.RetCode != KERN_SUCCESS &&
           reply.RetCode != MIG_NO_REPLY;
}

void SendReply(mach_msg_header_t* reply, mach_msg_size_t maxSize) {
    if (reply->msgh_size > maxSize) {
        mach_msg_destroy(reply);
        return;
    }
    // Whoever holds the reply right's other end may keep it full: the loop never waits for it.
    // A reply that cannot go at once is dropped with everything it carries.
    mach_msg_return_t r = mach_msg(reply, MACH_SEND_MSG | MACH_SEND_TIMEOUT, reply->msgh_size, 0,
                                   MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    if (r != MACH_MSG_SUCCESS) mach_msg_destroy(reply);
}

}  // namespace

mach_msg_return_t mach_msg_server(boolean_t (*demux)(mach_msg_header_t*, mach_msg_header_t*),
                                  mach_msg_size_t max_size, mach_port_t rcv_name,
                                  mach_msg_options_t options) {
    if (!demux || max_size < sizeof(mig_reply_error_t) || max_size > kTovraMaxInlineMessage)
        return MACH_RCV_INVALID_DATA;
    const mach_msg_size_t rcvSize = max_size + MAX_TRAILER_SIZE;
    // 8-byte aligned buffers: out-of-line descriptors hold pointers.
    auto request = std::make_unique<uint64_t[]>((rcvSize + 7) / 8);
    auto replyBuf = std::make_unique<uint64_t[]>((max_size + 7) / 8);
    auto* in = reinterpret_cast<mach_msg_header_t*>(request.get());
    auto* out = reinterpret_cast<mach_msg_header_t*>(replyBuf.get());
    auto* reply = reinterpret_cast<mig_reply_error_t*>(replyBuf.get());
    const mach_msg_option_t rcvOptions = MACH_RCV_MSG | (options & MACH_RCV_TIMEOUT);
    for (;;) {
        mach_msg_return_t r =
            mach_msg(in, rcvOptions, 0, rcvSize, rcv_name, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
        if (r == MACH_RCV_TOO_LARGE) continue;  // already destroyed
        if (r != MACH_MSG_SUCCESS) return r;
        std::memset(reply, 0, sizeof(*reply));
        const bool handled = demux(in, out);
        if (!handled && out->msgh_remote_port == MACH_PORT_NULL) {
            mach_msg_destroy(in);  // nobody took it and no answer is due
            continue;
        }
        if (RequestRejected(*reply)) {
            in->msgh_remote_port = MACH_PORT_NULL;  // the reply right answers the error
            mach_msg_destroy(in);
        }
        const bool noReply =
            !(out->msgh_bits & MACH_MSGH_BITS_COMPLEX) && reply->RetCode == MIG_NO_REPLY;
        if (noReply) continue;
        if (out->msgh_remote_port == MACH_PORT_NULL) {
            if (out->msgh_bits & MACH_MSGH_BITS_COMPLEX) mach_msg_destroy(out);
            continue;
        }
        SendReply(out, max_size);
    }
}
