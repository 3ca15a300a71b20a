/*
 * Tracks each region handed out by vm_allocate, keyed by start address, and implements
 * vm_allocate, vm_deallocate and vm_protect on it. Regions below kTovraPooledOutOfLine are private
 * anonymous memory. Larger ones sit on a sealed memfd mapped shared and padded to whole 2 MiB
 * spans, so mremap can move their page tables. Making such a region wholly read-only moves its
 * writable mapping aside and maps the memfd read-only in its place, which lets Lend pass the memfd
 * to receivers. Before it is written again or partly unmapped, RegionPool::Outstanding is checked;
 * if receivers still hold the pages, the contents move to a fresh backing and the old one is
 * retired for reuse. Received regions (Add) are handed back to their sender on whole unmap, and
 * their mapping is cached for TakeCached. One mutex guards all of this and is held across fork.
 */
#include "VmRegions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <mach/vm_map.h>

#include "ForkGuard.h"
#include "RegionPool.h"

namespace tovra::mach {

namespace {

constexpr size_t kTableSpan = size_t(2) << 20;  // the memory one page table maps

size_t TableSpan(size_t length) {
    // Rounds up to a whole span: 3 MiB gives 4 MiB, 2 MiB stays 2 MiB.
    return (length + kTableSpan - 1) & ~(kTableSpan - 1);
}

// LENGTH bytes of address space aligned to a page table, reserved without access.
void* ReserveAligned(size_t length) {
    // Reserves one extra span, then trims head and tail so that LENGTH bytes remain, starting on a
    // 2 MiB boundary. With raw at 1 MiB past a boundary, 1 MiB is cut before it and 1 MiB after.
    void* p = mmap(nullptr, length + kTableSpan, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto raw = reinterpret_cast<uintptr_t>(p);
    const uintptr_t at = (raw + kTableSpan - 1) & ~(kTableSpan - 1);
    if (at > raw) munmap(p, at - raw);
    const uintptr_t end = raw + length + kTableSpan;
    if (end > at + length) munmap(reinterpret_cast<void*>(at + length), end - (at + length));
    return reinterpret_cast<void*>(at);
}

// A shared writable mapping of a new memfd of LENGTH bytes, aligned to a page table.
void* MapNewMemfd(size_t length, UniqueFd& fd) {
    // Assigned before any check, so on failure the caller's UniqueFd still closes the memfd.
    fd = UniqueFd(memfd_create("tovra-vm", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return nullptr;
    void* at = ReserveAligned(length);
    if (!at) return nullptr;
    // MAP_FIXED replaces the reservation in place; on failure the reservation is released.
    if (mmap(at, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd.get(), 0) ==
        MAP_FAILED) {
        munmap(at, length);
        return nullptr;
    }
    return at;
}

bool MoveMapping(uintptr_t from, size_t length, uintptr_t to, int flags = 0) {
    // MREMAP_FIXED replaces whatever is mapped at TO in one step; Hide passes MREMAP_DONTUNMAP
    // through flags.
    return mremap(reinterpret_cast<void*>(from), length, length,
                  MREMAP_MAYMOVE | MREMAP_FIXED | flags, reinterpret_cast<void*>(to)) != MAP_FAILED;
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

// With memfd and origin cleared, Unmap in the child takes the plain munmap path and never calls
// GiveBack.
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
    retired_.clear();  // the parent's, not to be lent by the child
    mutex_.unlock();
}

size_t VmRegions::PageSize() {
    // Read once and kept; vm_page_size below is initialised from it.
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Lent pages arrive read-only, so the recorded protection starts as PROT_READ.
void VmRegions::Add(uintptr_t start, size_t length, ReceivedRegion from) {
    std::lock_guard lock(mutex_);
    Range r{length, std::move(from.memfd), std::move(from.origin), from.ino};
    r.lent = from.lent;
    if (from.lent) r.prot = PROT_READ;
    ranges_[start] = std::move(r);
}

// Returns the first cached mapping with the same inode, length and lent flag, removing it so the
// caller owns it; 0 means no match.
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

// Caller holds mutex_. The oldest entries are unmapped until the count and byte limits hold, which
// may evict the entry just added.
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

// Takes the range with the greatest start not above START and requires [start, start+length) to
// lie inside it. Range 0x1000+0x3000: (0x2000, 0x1000) fits; (0x3000, 0x2000) fails, since 0x2000
// > 0x4000-0x3000. Written with subtraction so start+length cannot overflow.
std::map<uintptr_t, VmRegions::Range>::iterator VmRegions::Find(uintptr_t start, size_t length) {
    auto it = ranges_.upper_bound(start);
    if (it == ranges_.begin()) return ranges_.end();
    --it;
    const uintptr_t rEnd = it->first + it->second.length;
    if (start >= rEnd || length > rEnd - start) return ranges_.end();
    return it;
}

uintptr_t VmRegions::Allocate(size_t length) {
    if (length < kTovraPooledOutOfLine) {
        // Add takes the mutex itself, so it is not held here.
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return 0;
        Add(reinterpret_cast<uintptr_t>(p), length);
        return reinterpret_cast<uintptr_t>(p);
    }
    // Whole page tables, so that protection changes can move them (see above), on a sealed memfd
    // from the start: making the region read-only then moves no pages onto one.
    const size_t span = TableSpan(length);
    Backing b = NewBacking(span);
    // If sealing failed, writable is set but backing stays empty; the region then works but is
    // never hidden or lent.
    if (!b.writable) return 0;
    std::lock_guard lock(mutex_);
    Range r{length};
    r.span = span;
    r.backing = std::move(b.fd);
    r.backingIno = b.ino;
    ranges_[reinterpret_cast<uintptr_t>(b.writable)] = std::move(r);
    return reinterpret_cast<uintptr_t>(b.writable);
}

// Caller holds mutex_, so the lock order is VmRegions then RegionPool. A retired backing of the
// same span is reused only once no receiver holds its pages.
VmRegions::Backing VmRegions::TakeBacking(size_t span) {
    for (auto it = retired_.begin(); it != retired_.end(); ++it) {
        if (it->span != span || RegionPool::Get().Outstanding(it->backing.ino) > 0) continue;
        Backing b = std::move(it->backing);
        retired_.erase(it);
        return b;
    }
    return NewBacking(span);
}

VmRegions::Backing VmRegions::NewBacking(size_t span) {
    UniqueFd fd;
    Backing b;
    b.writable = MapNewMemfd(span, fd);
    // F_SEAL_FUTURE_WRITE leaves the existing writable mapping working but refuses new writable
    // mappings. If sealing fails, the memfd closes on return and only the mapping is left.
    if (!b.writable) return {};
    // Only this mapping may write from now on; receivers can map the pages for reading only.
    if (fcntl(fd.get(), F_ADD_SEALS,
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) == 0) {
        b.ino = InodeOf(fd.get());
        b.fd = MakeShared(std::move(fd));
    }
    return b;
}

// A bounded FIFO; each evicted backing is unmapped and forgotten, so its late hand-backs count for
// nothing.
void VmRegions::Retire(Backing b, size_t span) {
    retired_.push_back({std::move(b), span});
    size_t bytes = 0;
    for (const Retired& x : retired_)
        bytes += x.span;
    while (retired_.size() > kMaxRetired || bytes > kMaxRetiredBytes) {
        Retired& old = retired_.front();
        bytes -= old.span;
        munmap(old.backing.writable, old.span);
        RegionPool::Get().Forget(old.backing.ino);
        retired_.pop_front();
    }
}

bool VmRegions::MoveToNewBacking(uintptr_t start, Range& r) {
    const size_t span = Span(r);
    Backing fresh = TakeBacking(span);
    if (!fresh.writable) return false;
    // Copies from the hidden writable mapping when there is one, otherwise from the range itself.
    // Mixed protection (-1) is treated as readable and left alone; an unreadable range is opened
    // for reading only during the copy.
    const uintptr_t from = r.hidden ? r.hidden : start;
    const int prot = r.prot < 0 ? PROT_READ : r.prot;
    if (!r.hidden && !(prot & PROT_READ)) mprotect(reinterpret_cast<void*>(start), span, PROT_READ);
    std::memcpy(fresh.writable, reinterpret_cast<const void*>(from), r.length);
    // mremap replaces the old pages in one step: the range is never unmapped in between.
    if (!MoveMapping(reinterpret_cast<uintptr_t>(fresh.writable), span, start)) {
        if (!r.hidden && !(prot & PROT_READ)) mprotect(reinterpret_cast<void*>(start), span, prot);
        if (fresh.fd)
            Retire(std::move(fresh), span);
        else
            munmap(fresh.writable, span);
        return false;
    }
    // A hidden backing still has its writable mapping, so it can be retired and reused later;
    // otherwise the hidden mapping is unmapped and the backing forgotten.
    if (r.hidden && r.backing) {
        Retire({std::move(r.backing), r.backingIno, reinterpret_cast<void*>(r.hidden)}, span);
    } else {
        if (r.hidden) munmap(reinterpret_cast<void*>(r.hidden), span);
        DropBacking(r);
    }
    r.hidden = 0;
    r.prot = PROT_READ | PROT_WRITE;
    r.backing = std::move(fresh.fd);
    r.backingIno = fresh.ino;
    return true;
}

bool VmRegions::Hide(uintptr_t start, Range& r) {
    const size_t span = Span(r);
    void* aside = ReserveAligned(span);
    if (!aside) return false;
    // The page tables move aside; the range stays mapped (empty) until the read-only mapping
    // replaces it, so no other mapping can slip in between.
    if (!MoveMapping(start, span, reinterpret_cast<uintptr_t>(aside), MREMAP_DONTUNMAP)) {
        munmap(aside, span);
        return false;
    }
    if (mmap(reinterpret_cast<void*>(start), span, PROT_READ, MAP_SHARED | MAP_FIXED,
             r.backing->get(), 0) == MAP_FAILED) {
        MoveMapping(reinterpret_cast<uintptr_t>(aside), span, start);
        return false;
    }
    r.hidden = reinterpret_cast<uintptr_t>(aside);
    return true;
}

bool VmRegions::Reveal(uintptr_t start, Range& r) {
    // Moving the writable mapping back replaces the read-only one; both were on the same memfd
    // pages.
    if (!MoveMapping(r.hidden, Span(r), start)) return false;
    r.hidden = 0;
    r.prot = PROT_READ | PROT_WRITE;
    return true;
}

bool VmRegions::KeepReceiversPages(uintptr_t start, Range& r) {
    // No backing means nothing was lent. If receivers still hold the pages, writes must go to a
    // copy; otherwise revealing the writable mapping is enough.
    if (!r.backing) return true;
    if (RegionPool::Get().Outstanding(r.backingIno) > 0) return MoveToNewBacking(start, r);
    return !r.hidden || Reveal(start, r);
}

bool VmRegions::Settle(uintptr_t start, Range& r) {
    // KeepReceiversPages may make the range writable, so the protection from before is put back
    // afterwards. The padding past length is then unmapped: 3 MiB in a 4 MiB span frees the last 1
    // MiB, leaving span 0.
    const int prot = r.prot;
    if (!KeepReceiversPages(start, r)) return false;
    DropBacking(r);
    if (prot != r.prot)
        mprotect(reinterpret_cast<void*>(start), Span(r), prot < 0 ? PROT_READ : prot);
    r.prot = prot;
    if (r.span > r.length) munmap(reinterpret_cast<void*>(start + r.length), r.span - r.length);
    r.span = 0;
    return true;
}

void VmRegions::DropBacking(Range& r) {
    // Forget comes first, so later hand-backs of this inode count for nothing.
    if (!r.backing) return;
    RegionPool::Get().Forget(r.backingIno);
    r.backing.reset();
    r.backingIno = 0;
}

kern_return_t VmRegions::Protect(uintptr_t start, size_t length, int prot) {
    std::lock_guard lock(mutex_);
    auto it = Find(start, length);
    if (it == ranges_.end()) return KERN_INVALID_ADDRESS;
    const uintptr_t rStart = it->first;
    Range& r = it->second;
    const bool whole = start == rStart && length == r.length;
    const bool readOnlyWhole = whole && prot == PROT_READ;
    // Writing must never reach pages a receiver still holds.
    if ((prot & PROT_WRITE) && !KeepReceiversPages(rStart, r)) return KERN_RESOURCE_SHORTAGE;
    // Any change other than making the whole region read-only needs the writable mapping back in
    // place.
    if (!readOnlyWhole && r.hidden && !Reveal(rStart, r)) return KERN_RESOURCE_SHORTAGE;
    // Only a large, locally allocated region (span set, no received memfd) takes the hide path,
    // which Lend requires.
    if (readOnlyWhole && r.span && !r.memfd) {
        if (!r.backing) MoveToNewBacking(rStart, r);  // failing, the range travels by copy
        if (r.backing && (r.hidden || Hide(rStart, r))) {
            r.prot = PROT_READ;
            return KERN_SUCCESS;
        }
    }
    // Skipped when the whole range keeps its protection; a whole change covers the span so the
    // padding follows.
    if (!(whole && prot == r.prot) &&
        mprotect(reinterpret_cast<void*>(start), whole ? Span(r) : length, prot) != 0)
        return KERN_PROTECTION_FAILURE;
    if (prot & PROT_WRITE) r.written = true;
    // -1 marks mixed protections after a partial change that differs; Readable treats it as
    // unreadable.
    r.prot = whole || r.prot == prot ? prot : -1;
    return KERN_SUCCESS;
}

SharedFd VmRegions::Lend(uintptr_t address, size_t size, const SharedFd& dest) {
    std::lock_guard lock(mutex_);
    auto it = Find(address, size);
    // Lends only a whole region that is hidden, backed and read-only; each call counts one more
    // message holding the pages.
    if (it == ranges_.end() || it->first != address || !it->second.hidden || !it->second.backing ||
        it->second.prot != PROT_READ)
        return nullptr;
    RegionPool::Get().NoteLent(dest, it->second.backingIno);
    return it->second.backing;
}

bool VmRegions::Readable(uintptr_t address, size_t size) {
    const uintptr_t start = RoundDown(address);
    // Overflow of address+size is refused before any lookup.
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
    if (!all && !Settle(rStart, it->second)) return false;
    Range whole = std::move(it->second);
    ranges_.erase(it);
    DropBacking(whole);
    if (whole.hidden) munmap(reinterpret_cast<void*>(whole.hidden), Span(whole));
    // A received region unmapped whole keeps its mapping in the cache, unless it is lent and was
    // written.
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
    // A whole unmap covers the span, so the padding goes too. A partial one re-adds the pieces on
    // either side with the old protection: unmapping 0x11000+0x1000 from 0x10000+0x4000 leaves
    // 0x10000+0x1000 and 0x12000+0x2000.
    munmap(reinterpret_cast<void*>(start), all ? Span(whole) : length);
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

// Initialised during static initialisation from sysconf.
const vm_size_t vm_page_size = VmRegions::PageSize();

kern_return_t vm_allocate(vm_map_t task, vm_address_t* address, vm_size_t size, int flags) {
    if (task != mach_task_self() || !address) return KERN_INVALID_ARGUMENT;
    // Only placement anywhere is supported; fixed addresses are refused.
    if (!(flags & VM_FLAGS_ANYWHERE)) return KERN_INVALID_ARGUMENT;
    if (size == 0) {
        *address = 0;
        return KERN_SUCCESS;
    }
    const size_t length = VmRegions::RoundUp(size);
    // RoundUp wrapping past zero gives a length below size, which is refused.
    if (length < size) return KERN_INVALID_ARGUMENT;
    const uintptr_t p = VmRegions::Get().Allocate(length);
    if (!p) return KERN_NO_SPACE;
    *address = static_cast<vm_address_t>(p);
    return KERN_SUCCESS;
}

kern_return_t vm_deallocate(vm_map_t task, vm_address_t address, vm_size_t size) {
    if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
    if (size == 0) return KERN_SUCCESS;
    // Rounds out to whole pages: with 4 KiB pages, 0x1234+0x10 becomes 0x1000 to 0x2000, and that
    // span must lie inside one tracked region.
    const uintptr_t start = VmRegions::RoundDown(address);
    if (address + size < address) return KERN_INVALID_ADDRESS;
    const uintptr_t end = VmRegions::RoundUp(address + size);
    return VmRegions::Get().Unmap(start, end - start) ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
}

kern_return_t vm_protect(vm_map_t task, vm_address_t address, vm_size_t size, boolean_t set_maximum,
                         vm_prot_t new_protection) {
    if (task != mach_task_self() || set_maximum) return KERN_INVALID_ARGUMENT;
    // Only the bits of VM_PROT_DEFAULT are accepted; anything else, such as execute, is refused.
    if ((new_protection & ~VM_PROT_DEFAULT) != 0) return KERN_INVALID_ARGUMENT;
    if (size == 0) return KERN_SUCCESS;
    if (address + size < address) return KERN_INVALID_ADDRESS;
    const uintptr_t start = VmRegions::RoundDown(address);
    const uintptr_t end = VmRegions::RoundUp(address + size);
    const int prot = ((new_protection & VM_PROT_READ) ? PROT_READ : 0) |
                     ((new_protection & VM_PROT_WRITE) ? PROT_WRITE : 0);
    return VmRegions::Get().Protect(start, end - start, prot);
}
