// What /proc/self/maps says about this process's own mappings.
#pragma once

namespace tovra::test {

// The inode of the file mapped at ADDRESS; 0 for anonymous memory or nothing mapped there.
// Two addresses with the same non-zero answer show the same pages (no copy was made).
unsigned long MappedInode(const void* address);

}  // namespace tovra::test
