// Per-user service rendezvous: services check in under a name, clients look them up, and a name
// may be registered with a program that is started when it is looked up and nobody serves it.
#pragma once

#include <sys/types.h>

#include <mach/mach_types.h>

using name_t = char[128];
using cmd_t = char[512];

inline constexpr size_t BOOTSTRAP_MAX_NAME_LEN = 128;
inline constexpr size_t BOOTSTRAP_MAX_CMD_LEN = 512;

inline constexpr kern_return_t BOOTSTRAP_SUCCESS = 0;
inline constexpr kern_return_t BOOTSTRAP_NOT_PRIVILEGED = 1100;
inline constexpr kern_return_t BOOTSTRAP_NAME_IN_USE = 1101;
inline constexpr kern_return_t BOOTSTRAP_UNKNOWN_SERVICE = 1102;
inline constexpr kern_return_t BOOTSTRAP_SERVICE_ACTIVE = 1103;
inline constexpr kern_return_t BOOTSTRAP_BAD_COUNT = 1104;
inline constexpr kern_return_t BOOTSTRAP_NO_MEMORY = 1105;
inline constexpr kern_return_t BOOTSTRAP_NO_CHILDREN = 1106;

// The process's bootstrap port.
extern mach_port_t bootstrap_port;

// On BP (bootstrap_port): becomes the server of SERVICE_NAME and yields its receive right.
// BOOTSTRAP_SERVICE_ACTIVE when another process serves it.
// On a server port from bootstrap_create_server: registers SERVICE_NAME for that server's
// on-demand program and yields a placeholder send right, to be released with
// mach_port_deallocate.
kern_return_t bootstrap_check_in(mach_port_t bp, const char* service_name, mach_port_t* sp);

// Yields a send right to SERVICE_NAME. When nobody serves it and the name is registered for an
// on-demand program, starts that program (once, however many look it up at the same time) and
// waits up to a few seconds for it to check in. BOOTSTRAP_UNKNOWN_SERVICE otherwise.
kern_return_t bootstrap_look_up(mach_port_t bp, const char* service_name, mach_port_t* sp);

// Records SERVER_CMD (the path of a program, run without arguments) as an on-demand server for
// SERVER_UID, which must be the caller's own user; yields a server port, released with
// mach_port_deallocate.
kern_return_t bootstrap_create_server(mach_port_t bp, const char* server_cmd, uid_t server_uid,
                                      boolean_t on_demand, mach_port_t* server_port);

// Text of a bootstrap result code.
const char* bootstrap_strerror(kern_return_t r);
