// Service names become file names in the runtime folder: printable ASCII without '/', not
// starting with '.', and at most kMaxServiceName characters.
#pragma once

#include <cstddef>

namespace tovra::bootstrap {

inline constexpr size_t kMaxServiceName = 80;
bool IsValidServiceName(const char* name);

}  // namespace tovra::bootstrap
