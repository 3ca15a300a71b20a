// Mach message layout (x86-64, little-endian), options, result codes and the message calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mach/mach_types.h>

using mach_msg_bits_t = uint32_t;
using mach_msg_size_t = natural_t;
using mach_msg_id_t = integer_t;
using mach_msg_type_name_t = natural_t;
using mach_msg_descriptor_type_t = natural_t;
using mach_msg_copy_options_t = natural_t;
using mach_msg_option_t = integer_t;
using mach_msg_options_t = mach_msg_option_t;
using mach_msg_timeout_t = natural_t;
using mach_msg_return_t = kern_return_t;
using mach_msg_type_number_t = natural_t;
using mach_msg_trailer_type_t = uint32_t;
using mach_msg_trailer_size_t = uint32_t;

// ---- Header bits and port dispositions ----

#define MACH_MSGH_BITS(remote, local) ((remote) | ((local) << 8))
#define MACH_MSGH_BITS_REMOTE(bits) ((bits)&0x1fu)
#define MACH_MSGH_BITS_LOCAL(bits) (((bits) >> 8) & 0x1fu)
#define MACH_MSGH_BITS_VOUCHER(bits) (((bits) >> 16) & 0x1fu)

inline constexpr mach_msg_bits_t MACH_MSGH_BITS_ZERO = 0;
inline constexpr mach_msg_bits_t MACH_MSGH_BITS_REMOTE_MASK = 0x0000001f;
inline constexpr mach_msg_bits_t MACH_MSGH_BITS_LOCAL_MASK = 0x00001f00;
inline constexpr mach_msg_bits_t MACH_MSGH_BITS_VOUCHER_MASK = 0x001f0000;
inline constexpr mach_msg_bits_t MACH_MSGH_BITS_PORTS_MASK = 0x001f1f1f;
inline constexpr mach_msg_bits_t MACH_MSGH_BITS_COMPLEX = 0x80000000u;

inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_PORT_NONE = 0;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_PORT_NAME = 15;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MOVE_RECEIVE = 16;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MOVE_SEND = 17;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MOVE_SEND_ONCE = 18;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_COPY_SEND = 19;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MAKE_SEND = 20;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MAKE_SEND_ONCE = 21;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_COPY_RECEIVE = 22;
// The forms a right has once received.
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_PORT_RECEIVE = MACH_MSG_TYPE_MOVE_RECEIVE;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_PORT_SEND = MACH_MSG_TYPE_MOVE_SEND;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_PORT_SEND_ONCE = MACH_MSG_TYPE_MOVE_SEND_ONCE;

// ---- Descriptors ----

inline constexpr mach_msg_descriptor_type_t MACH_MSG_PORT_DESCRIPTOR = 0;
inline constexpr mach_msg_descriptor_type_t MACH_MSG_OOL_DESCRIPTOR = 1;
inline constexpr mach_msg_descriptor_type_t MACH_MSG_OOL_PORTS_DESCRIPTOR = 2;
inline constexpr mach_msg_descriptor_type_t MACH_MSG_OOL_VOLATILE_DESCRIPTOR = 3;

inline constexpr mach_msg_copy_options_t MACH_MSG_PHYSICAL_COPY = 0;
inline constexpr mach_msg_copy_options_t MACH_MSG_VIRTUAL_COPY = 1;
inline constexpr mach_msg_copy_options_t MACH_MSG_ALLOCATE = 2;
inline constexpr mach_msg_copy_options_t MACH_MSG_OVERWRITE = 3;

// Message records are packed to 4 bytes, so a 16-byte out-of-line descriptor may start at 28.
// Its address field may then be misaligned: read it by value, never bind a reference to it.
#pragma pack(push, 4)

struct mach_msg_header_t {
    mach_msg_bits_t msgh_bits;
    mach_msg_size_t msgh_size;
    mach_port_t msgh_remote_port;
    mach_port_t msgh_local_port;
    mach_port_name_t msgh_voucher_port;
    mach_msg_id_t msgh_id;
};

struct mach_msg_body_t {
    mach_msg_size_t msgh_descriptor_count;
};

struct mach_msg_port_descriptor_t {
    mach_port_t name;
    mach_msg_size_t pad1;
    uint16_t pad2;
    uint8_t disposition;  // a mach_msg_type_name_t
    uint8_t type;         // MACH_MSG_PORT_DESCRIPTOR
};

struct mach_msg_ool_descriptor_t {
    void* address;
    uint8_t deallocate;  // boolean: release the sender's pages once sent
    uint8_t copy;        // a mach_msg_copy_options_t
    uint8_t pad1;
    uint8_t type;  // MACH_MSG_OOL_DESCRIPTOR
    mach_msg_size_t size;
};

// Common prefix of every descriptor: the type sits in the same byte for all kinds.
struct mach_msg_type_descriptor_t {
    natural_t pad1;
    mach_msg_size_t pad2;
    uint8_t pad3[3];
    uint8_t type;
};

union mach_msg_descriptor_t {
    mach_msg_port_descriptor_t port;
    mach_msg_ool_descriptor_t out_of_line;
    mach_msg_type_descriptor_t type;
};

struct mach_msg_base_t {
    mach_msg_header_t header;
    mach_msg_body_t body;
};

// Every received message is followed by this trailer; the receive buffer must hold it.
struct mach_msg_trailer_t {
    mach_msg_trailer_type_t msgh_trailer_type;
    mach_msg_trailer_size_t msgh_trailer_size;
};

struct mach_msg_empty_send_t {
    mach_msg_header_t header;
};

struct mach_msg_empty_rcv_t {
    mach_msg_header_t header;
    mach_msg_trailer_t trailer;
};

#pragma pack(pop)

static_assert(sizeof(mach_msg_header_t) == 24);
static_assert(offsetof(mach_msg_header_t, msgh_bits) == 0);
static_assert(offsetof(mach_msg_header_t, msgh_size) == 4);
static_assert(offsetof(mach_msg_header_t, msgh_remote_port) == 8);
static_assert(offsetof(mach_msg_header_t, msgh_local_port) == 12);
static_assert(offsetof(mach_msg_header_t, msgh_voucher_port) == 16);
static_assert(offsetof(mach_msg_header_t, msgh_id) == 20);
static_assert(sizeof(mach_msg_body_t) == 4);
static_assert(sizeof(mach_msg_port_descriptor_t) == 12);
static_assert(offsetof(mach_msg_port_descriptor_t, disposition) == 10);
static_assert(offsetof(mach_msg_port_descriptor_t, type) == 11);
static_assert(sizeof(mach_msg_ool_descriptor_t) == 16);
static_assert(offsetof(mach_msg_ool_descriptor_t, deallocate) == 8);
static_assert(offsetof(mach_msg_ool_descriptor_t, copy) == 9);
static_assert(offsetof(mach_msg_ool_descriptor_t, type) == 11);
static_assert(offsetof(mach_msg_ool_descriptor_t, size) == 12);
static_assert(offsetof(mach_msg_type_descriptor_t, type) == 11);
static_assert(sizeof(mach_msg_base_t) == 28);
static_assert(sizeof(mach_msg_trailer_t) == 8);

inline constexpr mach_msg_trailer_type_t MACH_MSG_TRAILER_FORMAT_0 = 0;
inline constexpr mach_msg_size_t MACH_MSG_TRAILER_MINIMUM_SIZE = sizeof(mach_msg_trailer_t);
inline constexpr mach_msg_size_t MAX_TRAILER_SIZE = sizeof(mach_msg_trailer_t);

// Largest in-line part of a message (header, descriptors and in-line data); bigger data goes
// out of line.
inline constexpr mach_msg_size_t kTovraMaxInlineMessage = 8192;
// Largest out-of-line region one descriptor may carry.
inline constexpr mach_msg_size_t kTovraMaxOutOfLine = 256u << 20;
// A received out-of-line region is the receiver's until vm_deallocate. Regions smaller than this
// are immutable copies; larger ones (pictures) live in buffers the sender reuses once they are
// released, so a misbehaving sender could still change their bytes: copy such a region before
// parsing it.
inline constexpr mach_msg_size_t kTovraPooledOutOfLine = 1u << 20;
// Most descriptors one message may carry.
inline constexpr mach_msg_size_t kTovraMaxDescriptors = 64;

// ---- Options ----

inline constexpr mach_msg_option_t MACH_MSG_OPTION_NONE = 0;
inline constexpr mach_msg_option_t MACH_SEND_MSG = 0x00000001;
inline constexpr mach_msg_option_t MACH_RCV_MSG = 0x00000002;
inline constexpr mach_msg_option_t MACH_RCV_LARGE = 0x00000004;
inline constexpr mach_msg_option_t MACH_SEND_TIMEOUT = 0x00000010;
inline constexpr mach_msg_option_t MACH_SEND_INTERRUPT = 0x00000040;
inline constexpr mach_msg_option_t MACH_SEND_NOTIFY = 0x00000080;
inline constexpr mach_msg_option_t MACH_RCV_TIMEOUT = 0x00000100;
inline constexpr mach_msg_option_t MACH_RCV_INTERRUPT = 0x00000400;

inline constexpr mach_msg_timeout_t MACH_MSG_TIMEOUT_NONE = 0;

// ---- Results ----

inline constexpr mach_msg_return_t MACH_MSG_SUCCESS = 0x00000000;

inline constexpr mach_msg_return_t MACH_SEND_IN_PROGRESS = 0x10000001;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_DATA = 0x10000002;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_DEST = 0x10000003;
inline constexpr mach_msg_return_t MACH_SEND_TIMED_OUT = 0x10000004;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_VOUCHER = 0x10000005;
inline constexpr mach_msg_return_t MACH_SEND_INTERRUPTED = 0x10000007;
inline constexpr mach_msg_return_t MACH_SEND_MSG_TOO_SMALL = 0x10000008;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_REPLY = 0x10000009;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_RIGHT = 0x1000000a;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_NOTIFY = 0x1000000b;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_MEMORY = 0x1000000c;
inline constexpr mach_msg_return_t MACH_SEND_NO_BUFFER = 0x1000000d;
inline constexpr mach_msg_return_t MACH_SEND_TOO_LARGE = 0x1000000e;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_TYPE = 0x1000000f;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_HEADER = 0x10000010;

inline constexpr mach_msg_return_t MACH_RCV_IN_PROGRESS = 0x10004001;
inline constexpr mach_msg_return_t MACH_RCV_INVALID_NAME = 0x10004002;
inline constexpr mach_msg_return_t MACH_RCV_TIMED_OUT = 0x10004003;
inline constexpr mach_msg_return_t MACH_RCV_TOO_LARGE = 0x10004004;
inline constexpr mach_msg_return_t MACH_RCV_INTERRUPTED = 0x10004005;
inline constexpr mach_msg_return_t MACH_RCV_PORT_CHANGED = 0x10004006;
inline constexpr mach_msg_return_t MACH_RCV_INVALID_NOTIFY = 0x10004007;
inline constexpr mach_msg_return_t MACH_RCV_INVALID_DATA = 0x10004008;
inline constexpr mach_msg_return_t MACH_RCV_PORT_DIED = 0x10004009;
inline constexpr mach_msg_return_t MACH_RCV_IN_SET = 0x1000400a;
inline constexpr mach_msg_return_t MACH_RCV_HEADER_ERROR = 0x1000400b;
inline constexpr mach_msg_return_t MACH_RCV_BODY_ERROR = 0x1000400c;

// ---- Calls ----

// Sends (MACH_SEND_MSG) and/or receives (MACH_RCV_MSG) one message. A send delivers the whole
// message or nothing; on failure the caller keeps every right and region it named. A receive
// needs RCV_SIZE >= msgh_size + sizeof(mach_msg_trailer_t); a message that does not fit is
// destroyed and MACH_RCV_TOO_LARGE returned (with MACH_RCV_LARGE it stays queued and its size is
// reported in msgh_size). TIMEOUT is in milliseconds, used with MACH_SEND_TIMEOUT /
// MACH_RCV_TIMEOUT.
mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option,
                           mach_msg_size_t send_size, mach_msg_size_t rcv_size,
                           mach_port_name_t rcv_name, mach_msg_timeout_t timeout,
                           mach_port_name_t notify);

// Releases the rights and out-of-line regions a received (or unsent) message holds. The local
// port is left alone: it names the receiving port.
void mach_msg_destroy(mach_msg_header_t* msg);

// Server loop: receives requests of at most MAX_SIZE bytes on RCV_NAME, hands each to DEMUX with
// a reply buffer of MAX_SIZE bytes and sends the reply DEMUX prepared (see mig_errors.h for the
// MIG reply conventions). Returns only when receiving fails for a reason other than a
// too-large message.
mach_msg_return_t mach_msg_server(boolean_t (*demux)(mach_msg_header_t*, mach_msg_header_t*),
                                  mach_msg_size_t max_size, mach_port_t rcv_name,
                                  mach_msg_options_t options);
