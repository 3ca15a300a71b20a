/*
 * Scans /proc/self/maps for the line whose address range covers ADDRESS and returns that line's
 * inode field, or 0 when no line does.
 */
#include "ProcMaps.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace tovra::test {

unsigned long MappedInode(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        uintptr_t start = 0, end = 0;
        unsigned long inode = 0;
        // The skipped fields are permissions, offset and device; end is exclusive.
        if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %lu", &start, &end, &inode) == 3 &&
            a >= start && a < end)
            return inode;
    }
    return 0;
}

}  // namespace tovra::test
