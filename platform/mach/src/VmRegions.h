// The page ranges this layer mapped (vm_allocate and received out-of-line regions). Only these
// are ever unmapped, so a wrong address can never unmap someone else's memory. A received pooled
// or lent region remembers its memfd and connection and goes back to its sender when wholly
// unmapped.
//
// Virtual copy: a large vm_allocate range lies on a memfd from the start; made wholly read-only
// it is lent to every receiver as those very pages. The memfd is sealed against writes through
// anything but this process's own writable mapping, so receivers cannot change what the others
// see. Making the range writable while a receiver still holds its pages first gives it new pages
// with the same bytes; once every receiver handed them back it is writable in place again.
//
// Protection changes move mappings instead of rewriting page entries: the writable mapping is
// set aside while a read-only one stands in its place, and moved back when the range is made
// writable. Large ranges are aligned to whole page tables, which the kernel moves in one step;
// rewriting the entries of a picture's pages costs several copies of it on a virtual machine.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include <mach/kern_return.h>

#include "SharedFd.h"

namespace tovra::mach {

// A received pooled or lent region: its memfd (of inode INO) goes back to its sender through
// ORIGIN on unmap; LENT: mapped privately and read-only (pages of the sender's own).
struct ReceivedRegion {
    UniqueFd memfd;
    SharedFd origin;
    ino_t ino = 0;
    bool lent = false;
};

class VmRegions {
public:
    static VmRegions& Get();

    static size_t PageSize();
    static uintptr_t RoundUp(uintptr_t v) { return (v + PageSize() - 1) & ~(PageSize() - 1); }
    static uintptr_t RoundDown(uintptr_t v) { return v & ~(PageSize() - 1); }

    void Add(uintptr_t start, size_t length, ReceivedRegion from = {});
    // Maps LENGTH bytes of zeroed memory (vm_allocate); 0 when it cannot.
    uintptr_t Allocate(size_t length);
    // A mapping of the pooled (or lent) buffer INO kept from an earlier message, taken out of the
    // cache; 0 when there is none of that length.
    uintptr_t TakeCached(ino_t ino, size_t length, bool lent);

    // mprotect (PROT_ flags) of [start, start + length) inside one recorded range.
    kern_return_t Protect(uintptr_t start, size_t length, int prot);
    // The memfd whose pages are [address, address + size) when they can travel by virtual copy
    // (a wholly read-only vm_allocate range), noted as lent to DEST; null otherwise.
    SharedFd Lend(uintptr_t address, size_t size, const SharedFd& dest);
    // True when [address, address + size) lies in one recorded range that can be read.
    bool Readable(uintptr_t address, size_t size);

    // Fork handlers (see ForkGuard).
    void LockForFork();
    void UnlockAfterFork();
    void ResetInChild();
    // Unmaps [start, start + length) if it lies inside one recorded range; false otherwise.
    bool Unmap(uintptr_t start, size_t length);

private:
    struct Range {
        size_t length;
        UniqueFd memfd{};   // a received region's memfd, handed back on unmap
        SharedFd origin{};  // the connection it came by
        ino_t ino = 0;
        bool lent = false;     // received pages of the sender's own, mapped read-only
        bool written = false;  // made writable since: its private pages must not be reused
        SharedFd backing{};    // a sender range's memfd, once it was made read-only
        ino_t backingIno = 0;
        int prot = 3;          // PROT_READ | PROT_WRITE; -1 once parts differ
        size_t span = 0;       // of the mapping when longer (whole page tables)
        uintptr_t hidden = 0;  // the writable mapping, set aside while read-only
    };
    static size_t Span(const Range& r) { return r.span ? r.span : r.length; }
    // Released pooled regions stay mapped for a while: the same buffer comes back with a later
    // message, and a new mapping costs more than the copy itself.
    struct Cached {
        uintptr_t start;
        size_t length;
        ino_t ino;
        bool lent;
    };
    static constexpr size_t kMaxCached = 32;
    static constexpr size_t kMaxCachedBytes = 160u << 20;
    void Cache(uintptr_t start, size_t length, ino_t ino, bool lent);
    std::map<uintptr_t, Range>::iterator Find(uintptr_t start, size_t length);
    // Puts the sender range R at START onto a new sealed memfd with the same bytes, writable.
    bool MoveToNewBacking(uintptr_t start, Range& r);
    // A memfd of SPAN bytes with its writable mapping: one set aside earlier whose receivers all
    // handed it back (its pages need no fresh zeroing and faulting in), else a new one.
    struct Backing {
        SharedFd fd;  // null when it could not be sealed: the range never travels shared
        ino_t ino = 0;
        void* writable = nullptr;
    };
    Backing TakeBacking(size_t span);
    // A new memfd of SPAN bytes (zeroed), sealed so that only its writable mapping may write.
    Backing NewBacking(size_t span);
    // Keeps a replaced backing that receivers still hold, with its writable mapping, for reuse.
    void Retire(Backing b, size_t span);
    struct Retired {
        Backing backing;
        size_t span;
    };
    static constexpr size_t kMaxRetired = 8;
    static constexpr size_t kMaxRetiredBytes = 160u << 20;
    // Sets R's writable mapping aside and maps its memfd read-only at START, or back.
    bool Hide(uintptr_t start, Range& r);
    bool Reveal(uintptr_t start, Range& r);
    // Before R's pages may change: its writable mapping at START, with new pages when a receiver
    // still holds the current ones.
    bool KeepReceiversPages(uintptr_t start, Range& r);
    // Before part of R goes: its plain pages, with nothing lent or set aside.
    bool Settle(uintptr_t start, Range& r);
    void DropBacking(Range& r);

    VmRegions() = default;

    std::mutex mutex_;
    std::map<uintptr_t, Range> ranges_;  // by start; page-aligned, disjoint
    std::deque<Cached> cache_;           // oldest first
    std::deque<Retired> retired_;        // oldest first
};

}  // namespace tovra::mach
