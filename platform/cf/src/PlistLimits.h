// Bounds on property lists, so that hostile input cannot exhaust the stack or memory.
#pragma once

#include <cstddef>

namespace tovra::cf {

inline constexpr int kMaxPlistDepth = 64;
inline constexpr size_t kMaxPlistBytes = size_t{16} << 20;

}  // namespace tovra::cf
