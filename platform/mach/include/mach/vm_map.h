// Page-granular memory: zeroed mappings and the out-of-line regions of messages.
#pragma once

#include <mach/mach_types.h>

inline constexpr int VM_FLAGS_FIXED = 0x0;
inline constexpr int VM_FLAGS_ANYWHERE = 0x1;

using vm_prot_t = int;
inline constexpr vm_prot_t VM_PROT_NONE = 0x0;
inline constexpr vm_prot_t VM_PROT_READ = 0x1;
inline constexpr vm_prot_t VM_PROT_WRITE = 0x2;
inline constexpr vm_prot_t VM_PROT_DEFAULT = VM_PROT_READ | VM_PROT_WRITE;

extern const vm_size_t vm_page_size;

// Maps SIZE bytes (rounded up to pages) of zeroed memory; only VM_FLAGS_ANYWHERE is supported.
// Memory of at least kTovraPooledOutOfLine bytes can travel by virtual copy (see vm_protect);
// a process forked from this one shares those pages until it execs.
kern_return_t vm_allocate(vm_map_t task, vm_address_t* address, vm_size_t size, int flags);

// Unmaps the pages covering [address, address + size). Only memory that vm_allocate or a
// received out-of-line region produced is released; any other range answers
// KERN_INVALID_ADDRESS and nothing is unmapped.
kern_return_t vm_deallocate(vm_map_t task, vm_address_t address, vm_size_t size);

// Sets the protection of the pages covering [address, address + size), which must lie inside
// memory vm_allocate or a received region produced (KERN_INVALID_ADDRESS otherwise). Only the
// current protection (SET_MAXIMUM false) of VM_PROT_NONE, READ, WRITE or both can be set.
// A large vm_allocate region made wholly read-only is sent out of line without a copy: every
// receiver maps the same pages, and receives them read-only (vm_protect makes them writable as
// private copies). Making the sender's region writable again while a receiver still holds them
// gives the sender new pages with the same bytes, so a receiver keeps what was sent.
kern_return_t vm_protect(vm_map_t task, vm_address_t address, vm_size_t size, boolean_t set_maximum,
                         vm_prot_t new_protection);
