// Name of the shared media segment: "/8D82983DF6C", or the one TOVRA_SEGMENT names so that test
// processes and a running copy do not meet.
#pragma once

#include <sys/types.h>

#include <string>

namespace CamSharedMem {

inline constexpr const char* kDefaultSegmentName = "/8D82983DF6C";
// Of the segment and the objects beside it: owner read and write only, since every process that
// maps the segment runs as the same user here.
inline constexpr mode_t kSegmentMode = 0600;

// True for "/" followed by 1 to 100 of [A-Za-z0-9._-] (not "." or "..").
bool IsSaneSegmentName(const std::string& name);

// TOVRA_SEGMENT when set and sane, else the default name.
std::string SegmentName();

}  // namespace CamSharedMem
