// Port rights and the calls that create, move and release them.
#pragma once

#include <mach/mach_types.h>
#include <mach/message.h>

inline constexpr mach_port_right_t MACH_PORT_RIGHT_SEND = 0;
inline constexpr mach_port_right_t MACH_PORT_RIGHT_RECEIVE = 1;
inline constexpr mach_port_right_t MACH_PORT_RIGHT_SEND_ONCE = 2;
inline constexpr mach_port_right_t MACH_PORT_RIGHT_PORT_SET = 3;
inline constexpr mach_port_right_t MACH_PORT_RIGHT_DEAD_NAME = 4;

inline constexpr mach_port_type_t MACH_PORT_TYPE_SEND = 1u << 16;
inline constexpr mach_port_type_t MACH_PORT_TYPE_RECEIVE = 1u << 17;
inline constexpr mach_port_type_t MACH_PORT_TYPE_SEND_ONCE = 1u << 18;
inline constexpr mach_port_type_t MACH_PORT_TYPE_PORT_SET = 1u << 19;
inline constexpr mach_port_type_t MACH_PORT_TYPE_DEAD_NAME = 1u << 20;

// Allocates a receive right or a port set under a new name.
kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right, mach_port_name_t* name);

// Adds a right to NAME built from POLY: MACH_MSG_TYPE_MAKE_SEND from a receive right, or
// MACH_MSG_TYPE_COPY_SEND / MACH_MSG_TYPE_MOVE_SEND of an existing send right. NAME must equal
// POLY.
kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t poly_poly);

// Changes the user references of one right; a receive right or port set is released by -1.
kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta);

// The rights NAME denotes. A send or send-once right whose port is gone is a dead name.
kern_return_t mach_port_type(ipc_space_t task, mach_port_name_t name, mach_port_type_t* ptype);

// Releases one user reference of a send, send-once or dead-name right.
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);

// Releases every right under NAME.
kern_return_t mach_port_destroy(ipc_space_t task, mach_port_name_t name);

// Moves the receive right MEMBER into the port set AFTER, or out of any set when AFTER is null.
kern_return_t mach_port_move_member(ipc_space_t task, mach_port_name_t member,
                                    mach_port_name_t after);

// Arms a notification on the receive right NAME. Supported: MACH_NOTIFY_NO_SENDERS, delivered
// once to the receive right NOTIFY (poly MACH_MSG_TYPE_MAKE_SEND_ONCE) when no send right is left
// and at least SYNC send rights have been made. Send-once notifications need no request: a
// send-once right released unused always yields MACH_NOTIFY_SEND_ONCE on its port.
kern_return_t mach_port_request_notification(ipc_space_t task, mach_port_name_t name,
                                             mach_msg_id_t msgid, mach_port_mscount_t sync,
                                             mach_port_t notify, mach_msg_type_name_t notify_poly,
                                             mach_port_t* previous);
