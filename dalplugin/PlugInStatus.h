// The failure the plug-in's operations throw: the kit's exception carrying a 32-bit status (a
// camera-framework code such as '!siz', a Mach code or -1), which the kit's interface entries
// turn into the result of the call.
#pragma once

#include <cstdint>

#include <CMIO_Exception.h>

namespace CMIO::DP::Sample {

using StatusError = CMIO::Exception;

[[noreturn]] inline void ThrowStatus(int32_t status) {
    throw StatusError(status);
}

inline void ThrowIfError(int32_t status) {
    if (status != 0) ThrowStatus(status);
}

}  // namespace CMIO::DP::Sample
