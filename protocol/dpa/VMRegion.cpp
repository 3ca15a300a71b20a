/*
 * Implements the single-owner region. Every path that hands memory on, a move or Release, leaves
 * the source empty, and Reset deallocates only a non-null address, so memory is deallocated by at
 * most one owner.
 */
#include "VMRegion.h"

#include <utility>

namespace CMIO::DPA::Sample {

VMRegion::VMRegion(VMRegion&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

VMRegion& VMRegion::operator=(VMRegion&& other) noexcept {
    if (this != &other) {
        Reset();
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

kern_return_t VMRegion::Allocate(size_t size, VMRegion& out) {
    // Resetting first means a failed or zero-size allocation leaves out empty rather than holding
    // its old memory.
    out.Reset();
    if (size == 0) return KERN_SUCCESS;
    vm_address_t address = 0;
    kern_return_t kr = vm_allocate(mach_task_self(), &address, size, VM_FLAGS_ANYWHERE);
    if (kr != KERN_SUCCESS) return kr;
    out = VMRegion(reinterpret_cast<void*>(address), size);
    return KERN_SUCCESS;
}

VMRegion VMRegion::Adopt(void* address, size_t size) {
    // A null address gives an empty region even with a nonzero size, so Reset never deallocates
    // it.
    if (!address) return VMRegion();
    return VMRegion(address, size);
}

kern_return_t VMRegion::Protect(bool writable) {
    if (!address_) return KERN_SUCCESS;
    return vm_protect(mach_task_self(), reinterpret_cast<vm_address_t>(address_), size_, FALSE,
                      writable ? VM_PROT_READ | VM_PROT_WRITE : VM_PROT_READ);
}

void* VMRegion::Release() {
    // Size is cleared along with the address, so Bytes() on a released region is an empty span.
    size_ = 0;
    return std::exchange(address_, nullptr);
}

void VMRegion::Reset() {
    if (address_) vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(address_), size_);
    address_ = nullptr;
    size_ = 0;
}

}  // namespace CMIO::DPA::Sample
