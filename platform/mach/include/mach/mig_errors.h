// MIG result codes, the error reply and the per-thread reply port.
#pragma once

#include <mach/message.h>
#include <mach/ndr.h>

inline constexpr kern_return_t MIG_TYPE_ERROR = -300;
inline constexpr kern_return_t MIG_REPLY_MISMATCH = -301;
inline constexpr kern_return_t MIG_REMOTE_ERROR = -302;
inline constexpr kern_return_t MIG_BAD_ID = -303;
inline constexpr kern_return_t MIG_BAD_ARGUMENTS = -304;
inline constexpr kern_return_t MIG_NO_REPLY = -305;
inline constexpr kern_return_t MIG_EXCEPTION = -306;
inline constexpr kern_return_t MIG_ARRAY_TOO_LARGE = -307;
inline constexpr kern_return_t MIG_SERVER_DIED = -308;
inline constexpr kern_return_t MIG_TRAILER_ERROR = -309;

#pragma pack(push, 4)
// A reply that carries only a result code (and the shape every simple reply starts with).
struct mig_reply_error_t {
    mach_msg_header_t Head;
    NDR_record_t NDR;
    kern_return_t RetCode;
};
#pragma pack(pop)
static_assert(sizeof(mig_reply_error_t) == 36);
static_assert(offsetof(mig_reply_error_t, NDR) == 24);
static_assert(offsetof(mig_reply_error_t, RetCode) == 32);

// mach_msg_server hands DEMUX the request and a reply buffer. DEMUX fills the reply; a reply
// whose remote port is null is not sent; a simple reply whose RetCode is MIG_NO_REPLY is not
// sent; a simple reply with another nonzero RetCode is sent after the request's rights and
// regions are destroyed (the request was not consumed). Any other reply is sent as it stands
// and the request is taken to be consumed by DEMUX.

// A receive right owned by the calling thread for replies; created on first use and released
// when the thread ends.
mach_port_t mig_get_reply_port();
// Drops the thread's reply port (after a failed exchange left it in an unknown state).
void mig_dealloc_reply_port(mach_port_t reply_port);
void mig_put_reply_port(mach_port_t reply_port);
