// The page ranges this layer mapped (vm_allocate and received out-of-line regions). Only these
// are ever unmapped, so a wrong address can never unmap someone else's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace tovra::mach {

class VmRegions {
public:
    static VmRegions& Get();

    static size_t PageSize();
    static uintptr_t RoundUp(uintptr_t v) { return (v + PageSize() - 1) & ~(PageSize() - 1); }
    static uintptr_t RoundDown(uintptr_t v) { return v & ~(PageSize() - 1); }

    void Add(uintptr_t start, size_t length);
    // Unmaps [start, start + length) if it lies inside one recorded range; false otherwise.
    bool Unmap(uintptr_t start, size_t length);

private:
    VmRegions() = default;

    std::mutex mutex_;
    std::map<uintptr_t, size_t> ranges_;  // start -> length, page-aligned, disjoint
};

}  // namespace tovra::mach
