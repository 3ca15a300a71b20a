// The descriptors behind ports, for event loops and the bootstrap layer of this host.
#pragma once

#include <mach/mach_types.h>

// A descriptor that polls readable while a message may be waiting on the receive right or port
// set NAME; -1 when NAME is neither. It stays owned by the port (do not close it) and valid until
// the right is released. Receive with a zero MACH_RCV_TIMEOUT after it fires.
int tovra_mach_port_fd(mach_port_name_t name);

// Makes a receive right whose senders connect to LISTEN_FD (a listening AF_UNIX SOCK_SEQPACKET
// socket); takes ownership of the descriptor in every case.
kern_return_t tovra_mach_receive_from_listener(int listen_fd, mach_port_name_t* name);

// Makes a send right of a connected AF_UNIX SOCK_SEQPACKET descriptor; takes ownership of the
// descriptor in every case.
kern_return_t tovra_mach_send_from_fd(int fd, mach_port_name_t* name);

// Bytes that messages sent through the send right NAME still hold because its receiver has not
// taken them yet (0 when it has taken all); -1 when NAME is no send right.
int tovra_mach_send_backlog(mach_port_name_t name);

// Configures a socket that will carry a send right (buffer size that bounds its queue).
void tovra_mach_prepare_send_socket(int fd);
