/*
 * Checks a service name against the rules for file names in the runtime folder.
 */
#include "ServiceName.h"

#include <cstring>

namespace tovra::bootstrap {

bool IsValidServiceName(const char* name) {
    if (!name || name[0] == '\0' || name[0] == '.') return false;
    // Scanning at most 81 bytes catches a name that is too long without walking the rest of the
    // string.
    const size_t len = strnlen(name, kMaxServiceName + 1);
    if (len > kMaxServiceName) return false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c >= 0x7f || c == '/') return false;
    }
    return std::strstr(name, "..") == nullptr;
}

}  // namespace tovra::bootstrap
