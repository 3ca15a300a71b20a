// The page ranges this layer mapped (vm_allocate and received out-of-line regions). Only these
// are ever unmapped, so a wrong address can never unmap someone else's memory. A received pooled
// region remembers its memfd and connection and goes back to its sender when wholly unmapped.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "SharedFd.h"

namespace tovra::mach {

class VmRegions {
public:
    static VmRegions& Get();

    static size_t PageSize();
    static uintptr_t RoundUp(uintptr_t v) { return (v + PageSize() - 1) & ~(PageSize() - 1); }
    static uintptr_t RoundDown(uintptr_t v) { return v & ~(PageSize() - 1); }

    void Add(uintptr_t start, size_t length, UniqueFd memfd = {}, SharedFd origin = {});
    // A mapping of the pooled buffer INO kept from an earlier message, taken out of the cache;
    // 0 when there is none of that length.
    uintptr_t TakeCached(ino_t ino, size_t length);

    // Fork handlers (see ForkGuard).
    void LockForFork();
    void UnlockAfterFork();
    void ResetInChild();
    // Unmaps [start, start + length) if it lies inside one recorded range; false otherwise.
    bool Unmap(uintptr_t start, size_t length);

private:
    struct Range {
        size_t length;
        UniqueFd memfd;   // a pooled region's memfd, handed back on unmap
        SharedFd origin;  // the connection it came by
        ino_t ino = 0;
    };
    // Released pooled regions stay mapped for a while: the same buffer comes back with a later
    // message, and a new mapping costs more than the copy itself.
    struct Cached {
        uintptr_t start;
        size_t length;
        ino_t ino;
    };
    static constexpr size_t kMaxCached = 32;
    static constexpr size_t kMaxCachedBytes = 160u << 20;
    void Cache(uintptr_t start, size_t length, ino_t ino);

    VmRegions() = default;

    std::mutex mutex_;
    std::map<uintptr_t, Range> ranges_;  // by start; page-aligned, disjoint
    std::deque<Cached> cache_;           // oldest first
};

}  // namespace tovra::mach
