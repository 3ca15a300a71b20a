/*
 * Picks the segment's name: TOVRA_SEGMENT when it passes a character and length check, otherwise
 * the built-in default.
 */
#include "SegmentName.h"

#include <cstdlib>

namespace CamSharedMem {

bool IsSaneSegmentName(const std::string& name) {
    // Sizes 2 to 101 count the leading slash, so 1 to 100 characters follow it.
    if (name.size() < 2 || name.size() > 101 || name[0] != '/') return false;
    std::string rest = name.substr(1);
    if (rest == "." || rest == "..") return false;
    for (char c : rest) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string SegmentName() {
    const char* env = getenv("TOVRA_SEGMENT");
    if (env && IsSaneSegmentName(env)) return env;
    return kDefaultSegmentName;
}

}  // namespace CamSharedMem
