// Texts of result codes.
#include <mach/mach_error.h>

#include <cstdio>

#include <mach/message.h>
#include <mach/mig_errors.h>

namespace {

// A result code with the fixed text mach_error_string returns for it.
struct Text {
    mach_error_t code;
    const char* text;
};

// Searched from the front by mach_error_string, so if a code appeared twice only its first text
// would ever be returned. All texts are string literals, so the returned pointers stay valid for
// the whole process and callers never free them.
constexpr Text kTexts[] = {
    {KERN_SUCCESS, "(os/kern) successful"},
    {KERN_INVALID_ADDRESS, "(os/kern) invalid address"},
    {KERN_PROTECTION_FAILURE, "(os/kern) protection failure"},
    {KERN_NO_SPACE, "(os/kern) no space available"},
    {KERN_INVALID_ARGUMENT, "(os/kern) invalid argument"},
    {KERN_FAILURE, "(os/kern) failure"},
    {KERN_RESOURCE_SHORTAGE, "(os/kern) resource shortage"},
    {KERN_NOT_RECEIVER, "(os/kern) not receiver"},
    {KERN_NO_ACCESS, "(os/kern) no access"},
    {KERN_ALREADY_IN_SET, "(os/kern) already in set"},
    {KERN_NOT_IN_SET, "(os/kern) not in set"},
    {KERN_NAME_EXISTS, "(os/kern) name exists"},
    {KERN_ABORTED, "(os/kern) aborted"},
    {KERN_INVALID_NAME, "(os/kern) invalid name"},
    {KERN_INVALID_TASK, "(os/kern) invalid task"},
    {KERN_INVALID_RIGHT, "(os/kern) invalid right"},
    {KERN_INVALID_VALUE, "(os/kern) invalid value"},
    {KERN_UREFS_OVERFLOW, "(os/kern) urefs overflow"},
    {KERN_INVALID_CAPABILITY, "(os/kern) invalid capability"},
    {KERN_RIGHT_EXISTS, "(os/kern) right exists"},
    {KERN_NOT_SUPPORTED, "(os/kern) not supported"},
    {KERN_OPERATION_TIMED_OUT, "(os/kern) operation timed out"},
    {MACH_SEND_INVALID_DATA, "(ipc/send) invalid data"},
    {MACH_SEND_INVALID_DEST, "(ipc/send) invalid destination port"},
    {MACH_SEND_TIMED_OUT, "(ipc/send) timed out"},
    {MACH_SEND_INTERRUPTED, "(ipc/send) interrupted"},
    {MACH_SEND_MSG_TOO_SMALL, "(ipc/send) message size changed while being copied"},
    {MACH_SEND_INVALID_REPLY, "(ipc/send) invalid reply port"},
    {MACH_SEND_INVALID_RIGHT, "(ipc/send) invalid port right"},
    {MACH_SEND_INVALID_MEMORY, "(ipc/send) invalid out-of-line memory"},
    {MACH_SEND_NO_BUFFER, "(ipc/send) no space in kernel buffer"},
    {MACH_SEND_TOO_LARGE, "(ipc/send) message too large"},
    {MACH_SEND_INVALID_TYPE, "(ipc/send) invalid msg-type"},
    {MACH_SEND_INVALID_HEADER, "(ipc/send) invalid header"},
    {MACH_RCV_INVALID_NAME, "(ipc/rcv) invalid name"},
    {MACH_RCV_TIMED_OUT, "(ipc/rcv) timed out"},
    {MACH_RCV_TOO_LARGE, "(ipc/rcv) msg too large"},
    {MACH_RCV_INTERRUPTED, "(ipc/rcv) interrupted"},
    {MACH_RCV_PORT_CHANGED, "(ipc/rcv) port moved into set"},
    {MACH_RCV_INVALID_DATA, "(ipc/rcv) invalid receive buffer"},
    {MACH_RCV_PORT_DIED, "(ipc/rcv) port has died"},
    {MACH_RCV_HEADER_ERROR, "(ipc/rcv) header error"},
    {MACH_RCV_BODY_ERROR, "(ipc/rcv) body error"},
    {MIG_TYPE_ERROR, "(ipc/mig) type check failure in message interface"},
    {MIG_REPLY_MISMATCH, "(ipc/mig) wrong reply message ID"},
    {MIG_REMOTE_ERROR, "(ipc/mig) server detected error"},
    {MIG_BAD_ID, "(ipc/mig) bad request message ID"},
    {MIG_BAD_ARGUMENTS, "(ipc/mig) server found wrong arguments"},
    {MIG_NO_REPLY, "(ipc/mig) no reply should be sent"},
    {MIG_EXCEPTION, "(ipc/mig) server raised exception"},
    {MIG_ARRAY_TOO_LARGE, "(ipc/mig) user specified array not large enough for return info"},
    {MIG_SERVER_DIED, "(ipc/mig) server died"},
    {MIG_TRAILER_ERROR, "(ipc/mig) trailer has an unknown format"},
};

}  // namespace

// Compares the code against each entry in turn, with no decoding of its subsystem or system bits.
// A code built from parts that no single entry matches gets the unknown text.
const char* mach_error_string(mach_error_t error_value) {
    for (const Text& t : kTexts) {
        if (t.code == error_value) return t.text;
    }
    // Never null, so callers may print the result without checking it first.
    return "(unknown) error code not recognised";
}

// Writes one line to stderr: STR (empty when null), the code's text, then the raw code in
// hexadecimal. The cast to unsigned matches %x, so a negative code prints as its 32-bit pattern.
void mach_error(const char* str, mach_error_t error_value) {
    std::fprintf(stderr, "%s %s (0x%x)\n", str ? str : "", mach_error_string(error_value),
                 static_cast<unsigned>(error_value));
}
