#include "VmRegions.h"

#include <sys/stat.h>

#include <sys/mman.h>
#include <unistd.h>

#include <mach/vm_map.h>

#include "ForkGuard.h"
#include "RegionPool.h"

namespace tovra::mach {

VmRegions& VmRegions::Get() {
    static VmRegions* regions = new VmRegions;
    InstallForkGuard();
    return *regions;
}

void VmRegions::LockForFork() {
    mutex_.lock();
}
void VmRegions::UnlockAfterFork() {
    mutex_.unlock();
}

void VmRegions::ResetInChild() {
    // The child keeps the mappings but must never hand a parent's region back.
    for (auto& [start, r] : ranges_) {
        r.memfd.reset();
        r.origin.reset();
    }
    cache_.clear();
    mutex_.unlock();
}

size_t VmRegions::PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void VmRegions::Add(uintptr_t start, size_t length, UniqueFd memfd, SharedFd origin) {
    struct stat st {};
    const ino_t ino = memfd && fstat(memfd.get(), &st) == 0 ? st.st_ino : 0;
    std::lock_guard lock(mutex_);
    ranges_[start] = Range{length, std::move(memfd), std::move(origin), ino};
}

uintptr_t VmRegions::TakeCached(ino_t ino, size_t length) {
    std::lock_guard lock(mutex_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->ino != ino || it->length != length) continue;
        const uintptr_t start = it->start;
        cache_.erase(it);
        return start;
    }
    return 0;
}

void VmRegions::Cache(uintptr_t start, size_t length, ino_t ino) {
    cache_.push_back({start, length, ino});
    size_t bytes = 0;
    for (const Cached& c : cache_)
        bytes += c.length;
    while (!cache_.empty() && (cache_.size() > kMaxCached || bytes > kMaxCachedBytes)) {
        munmap(reinterpret_cast<void*>(cache_.front().start), cache_.front().length);
        bytes -= cache_.front().length;
        cache_.pop_front();
    }
}

bool VmRegions::Unmap(uintptr_t start, size_t length) {
    std::lock_guard lock(mutex_);
    auto it = ranges_.upper_bound(start);
    if (it == ranges_.begin()) return false;
    --it;
    const uintptr_t rStart = it->first, rEnd = it->first + it->second.length;
    if (start < rStart || length > rEnd - start) return false;
    Range whole = std::move(it->second);
    ranges_.erase(it);
    if (whole.memfd && start == rStart && length == whole.length) {
        // The whole pooled region: its pages go back to the sender, the mapping is kept.
        Cache(start, length, whole.ino);
        RegionPool::GiveBack(whole.origin, std::move(whole.memfd));
        return true;
    }
    munmap(reinterpret_cast<void*>(start), length);
    if (start > rStart) ranges_[rStart] = Range{start - rStart, {}, {}};
    if (start + length < rEnd) ranges_[start + length] = Range{rEnd - (start + length), {}, {}};
    return true;  // a pooled region released in parts is not handed back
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
