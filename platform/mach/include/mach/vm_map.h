// Page-granular memory: zeroed anonymous mappings and the out-of-line regions of messages.
#pragma once

#include <mach/mach_types.h>

inline constexpr int VM_FLAGS_FIXED = 0x0;
inline constexpr int VM_FLAGS_ANYWHERE = 0x1;

extern const vm_size_t vm_page_size;

// Maps SIZE bytes (rounded up to pages) of zeroed memory; only VM_FLAGS_ANYWHERE is supported.
kern_return_t vm_allocate(vm_map_t task, vm_address_t* address, vm_size_t size, int flags);

// Unmaps the pages covering [address, address + size). Only memory that vm_allocate or a
// received out-of-line region produced is released; any other range answers
// KERN_INVALID_ADDRESS and nothing is unmapped.
kern_return_t vm_deallocate(vm_map_t task, vm_address_t address, vm_size_t size);
