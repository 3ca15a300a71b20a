#include "VmRegions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mach/vm_map.h>

namespace tovra::mach {

VmRegions& VmRegions::Get() {
    static VmRegions* regions = new VmRegions;
    return *regions;
}

size_t VmRegions::PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void VmRegions::Add(uintptr_t start, size_t length) {
    std::lock_guard lock(mutex_);
    ranges_[start] = length;
}

bool VmRegions::Unmap(uintptr_t start, size_t length) {
    std::lock_guard lock(mutex_);
    auto it = ranges_.upper_bound(start);
    if (it == ranges_.begin()) return false;
    --it;
    const uintptr_t rStart = it->first, rEnd = it->first + it->second;
    if (start < rStart || length > rEnd - start) return false;
    munmap(reinterpret_cast<void*>(start), length);
    ranges_.erase(it);
    if (start > rStart) ranges_[rStart] = start - rStart;
    if (start + length < rEnd) ranges_[start + length] = rEnd - (start + length);
    return true;
}

}  // namespace tovra::mach

using tovra::mach::VmRegions;

const vm_size_t vm_page_size = VmRegions::PageSize();

kern_return_t vm_allocate(vm_map_t task, vm_address_t* address, vm_size_t size, int flags) {
    if (task != mach_task_self() || !address) return KERN_INVALID_ARGUMENT;
    if (!(flags & VM_FLAGS_ANYWHERE)) return KERN_INVALID_ARGUMENT;
    if (size == 0) {
        *address = 0;
        return KERN_SUCCESS;
    }
    const size_t length = VmRegions::RoundUp(size);
    if (length < size) return KERN_INVALID_ARGUMENT;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return KERN_NO_SPACE;
    VmRegions::Get().Add(reinterpret_cast<uintptr_t>(p), length);
    *address = reinterpret_cast<vm_address_t>(p);
    return KERN_SUCCESS;
}

kern_return_t vm_deallocate(vm_map_t task, vm_address_t address, vm_size_t size) {
    if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
    if (size == 0) return KERN_SUCCESS;
    const uintptr_t start = VmRegions::RoundDown(address);
    if (address + size < address) return KERN_INVALID_ADDRESS;
    const uintptr_t end = VmRegions::RoundUp(address + size);
    return VmRegions::Get().Unmap(start, end - start) ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
}
