// 128-bit helpers behind the CMTime calls.
#pragma once

#include <CoreMedia/CMTime.h>

namespace tovra::cm {

using Wide = __int128;

// NUMERATOR / DENOMINATOR (> 0) rounded by METHOD; *EXACT tells whether nothing was lost.
Wide DivideRounded(Wide numerator, Wide denominator, CMTimeRoundingMethod method, bool* exact);

// A numeric time VALUE / TIMESCALE, or an infinity of VALUE's sign when it overflows 64 bits.
CMTime MakeChecked(Wide value, CMTimeScale timescale, CMTimeEpoch epoch, bool rounded);

CMTime Infinity(bool positive);

}  // namespace tovra::cm
