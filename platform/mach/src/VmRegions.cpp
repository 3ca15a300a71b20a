#include "VmRegions.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <mach/vm_map.h>

#include "ForkGuard.h"
#include "RegionPool.h"

namespace tovra::mach {

namespace {

ino_t InodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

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
    // The child keeps the mappings but must never hand a parent's region back, nor lend the
    // parent's pages.
    for (auto& [start, r] : ranges_) {
        r.memfd.reset();
        r.origin.reset();
        r.backing.reset();
        r.backingIno = 0;
    }
    cache_.clear();
    mutex_.unlock();
}

size_t VmRegions::PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void VmRegions::Add(uintptr_t start, size_t length, UniqueFd memfd, SharedFd origin, bool lent) {
    const ino_t ino = memfd ? InodeOf(memfd.get()) : 0;
    std::lock_guard lock(mutex_);
    Range r{length, std::move(memfd), std::move(origin), ino};
    r.lent = lent;
    if (lent) r.prot = PROT_READ;
    ranges_[start] = std::move(r);
}

uintptr_t VmRegions::TakeCached(ino_t ino, size_t length, bool lent) {
    std::lock_guard lock(mutex_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->ino != ino || it->length != length || it->lent != lent) continue;
        const uintptr_t start = it->start;
        cache_.erase(it);
        return start;
    }
    return 0;
}

void VmRegions::Cache(uintptr_t start, size_t length, ino_t ino, bool lent) {
    cache_.push_back({start, length, ino, lent});
    size_t bytes = 0;
    for (const Cached& c : cache_)
        bytes += c.length;
    while (!cache_.empty() && (cache_.size() > kMaxCached || bytes > kMaxCachedBytes)) {
        munmap(reinterpret_cast<void*>(cache_.front().start), cache_.front().length);
        bytes -= cache_.front().length;
        cache_.pop_front();
    }
}

std::map<uintptr_t, VmRegions::Range>::iterator VmRegions::Find(uintptr_t start, size_t length) {
    auto it = ranges_.upper_bound(start);
    if (it == ranges_.begin()) return ranges_.end();
    --it;
    const uintptr_t rEnd = it->first + it->second.length;
    if (start >= rEnd || length > rEnd - start) return ranges_.end();
    return it;
}

bool VmRegions::MoveToBacking(uintptr_t start, Range& r) {
    UniqueFd fd(memfd_create("tovra-vm", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(r.length)) != 0) return false;
    void* p = mmap(nullptr, r.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return false;
    auto* at = reinterpret_cast<void*>(start);
    // Parts protected differently end up all readable: only a range being written again or
    // released in part gets here with such parts.
    const int prot = r.prot < 0 ? PROT_READ : r.prot;
    if (!(prot & PROT_READ)) mprotect(at, r.length, PROT_READ);
    std::memcpy(p, at, r.length);
    // mremap replaces the old pages in one step: the range is never unmapped in between.
    if (mremap(p, r.length, r.length, MREMAP_MAYMOVE | MREMAP_FIXED, at) == MAP_FAILED) {
        munmap(p, r.length);
        if (!(prot & PROT_READ)) mprotect(at, r.length, prot);
        return false;
    }
    if (prot != (PROT_READ | PROT_WRITE)) mprotect(at, r.length, prot);
    r.prot = prot;
    DropBacking(r);
    // Only this mapping may write from now on; receivers can map the pages for reading only.
    // Unsealed, the range keeps its bytes but never travels shared.
    if (fcntl(fd.get(), F_ADD_SEALS,
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) == 0) {
        r.backingIno = InodeOf(fd.get());
        r.backing = MakeShared(std::move(fd));
    }
    return true;
}

bool VmRegions::KeepReceiversPages(uintptr_t start, Range& r) {
    if (!r.backing || RegionPool::Get().Outstanding(r.backingIno) == 0) return true;
    return MoveToBacking(start, r);
}

void VmRegions::DropBacking(Range& r) {
    if (!r.backing) return;
    RegionPool::Get().Forget(r.backingIno);
    r.backing.reset();
    r.backingIno = 0;
}

kern_return_t VmRegions::Protect(uintptr_t start, size_t length, int prot) {
    std::lock_guard lock(mutex_);
    auto it = Find(start, length);
    if (it == ranges_.end()) return KERN_INVALID_ADDRESS;
    Range& r = it->second;
    const bool whole = start == it->first && length == r.length;
    if ((prot & PROT_WRITE) && !KeepReceiversPages(it->first, r)) return KERN_RESOURCE_SHORTAGE;
    if (mprotect(reinterpret_cast<void*>(start), length, prot) != 0) return KERN_PROTECTION_FAILURE;
    if (prot & PROT_WRITE) r.written = true;
    r.prot = whole || r.prot == prot ? prot : -1;
    if (whole && prot == PROT_READ && !r.memfd && !r.backing && r.length >= kTovraPooledOutOfLine)
        MoveToBacking(it->first, r);  // failing, the range is sent by copy as before
    return KERN_SUCCESS;
}

SharedFd VmRegions::Lend(uintptr_t address, size_t size, const SharedFd& dest) {
    std::lock_guard lock(mutex_);
    auto it = Find(address, size);
    if (it == ranges_.end() || it->first != address || !it->second.backing ||
        it->second.prot != PROT_READ)
        return nullptr;
    RegionPool::Get().NoteLent(dest, it->second.backingIno);
    return it->second.backing;
}

bool VmRegions::Readable(uintptr_t address, size_t size) {
    const uintptr_t start = RoundDown(address);
    if (address + size < address) return false;
    std::lock_guard lock(mutex_);
    auto it = Find(start, RoundUp(address + size) - start);
    return it != ranges_.end() && it->second.prot > 0 && (it->second.prot & PROT_READ);
}

bool VmRegions::Unmap(uintptr_t start, size_t length) {
    std::lock_guard lock(mutex_);
    auto it = Find(start, length);
    if (it == ranges_.end()) return false;
    const uintptr_t rStart = it->first, rEnd = it->first + it->second.length;
    const bool all = start == rStart && length == it->second.length;
    // A part left behind must not write pages a receiver still holds.
    if (!all && !KeepReceiversPages(rStart, it->second)) return false;
    Range whole = std::move(it->second);
    ranges_.erase(it);
    DropBacking(whole);
    if (whole.memfd && all) {
        // The whole pooled or lent region: its pages go back to the sender; the mapping is kept
        // unless this process wrote private pages into it.
        if (whole.written && whole.lent)
            munmap(reinterpret_cast<void*>(start), length);
        else
            Cache(start, length, whole.ino, whole.lent);
        RegionPool::GiveBack(whole.origin, std::move(whole.memfd));
        return true;
    }
    munmap(reinterpret_cast<void*>(start), length);
    auto piece = [&](size_t len) {
        Range r{len};
        r.prot = whole.prot;
        return r;
    };
    if (start > rStart) ranges_[rStart] = piece(start - rStart);
    if (start + length < rEnd) ranges_[start + length] = piece(rEnd - (start + length));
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

kern_return_t vm_protect(vm_map_t task, vm_address_t address, vm_size_t size, boolean_t set_maximum,
                         vm_prot_t new_protection) {
    if (task != mach_task_self() || set_maximum) return KERN_INVALID_ARGUMENT;
    if ((new_protection & ~VM_PROT_DEFAULT) != 0) return KERN_INVALID_ARGUMENT;
    if (size == 0) return KERN_SUCCESS;
    if (address + size < address) return KERN_INVALID_ADDRESS;
    const uintptr_t start = VmRegions::RoundDown(address);
    const uintptr_t end = VmRegions::RoundUp(address + size);
    const int prot = ((new_protection & VM_PROT_READ) ? PROT_READ : 0) |
                     ((new_protection & VM_PROT_WRITE) ? PROT_WRITE : 0);
    return VmRegions::Get().Protect(start, end - start, prot);
}
