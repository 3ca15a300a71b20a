// Basic Mach scalar types and the task's own names.
#pragma once

#include <cstdint>

#include <mach/kern_return.h>

using natural_t = uint32_t;
using integer_t = int32_t;
using boolean_t = int;

using mach_port_name_t = natural_t;
using mach_port_t = natural_t;
using mach_port_right_t = natural_t;
using mach_port_type_t = natural_t;
using mach_port_urefs_t = natural_t;
using mach_port_delta_t = integer_t;
using mach_port_mscount_t = natural_t;
using mach_port_seqno_t = natural_t;

using task_t = mach_port_t;
using ipc_space_t = mach_port_t;
using vm_map_t = mach_port_t;

using vm_address_t = uintptr_t;
using vm_offset_t = uintptr_t;
using vm_size_t = uintptr_t;
using mach_vm_address_t = uint64_t;
using mach_vm_size_t = uint64_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline constexpr mach_port_t MACH_PORT_NULL = 0;
inline constexpr mach_port_t MACH_PORT_DEAD = ~mach_port_t{0};

inline constexpr bool MACH_PORT_VALID(mach_port_name_t name) {
    return name != MACH_PORT_NULL && name != MACH_PORT_DEAD;
}

// The one task of this process; every call accepts only this name as its task argument.
inline constexpr mach_port_t kTovraTaskSelfName = 0x103;
inline mach_port_t mach_task_self() {
    return kTovraTaskSelfName;
}
