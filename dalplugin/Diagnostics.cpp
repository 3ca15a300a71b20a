/*
 * Writes printf-style diagnostic lines to standard error, gated on the debug check for this
 * plug-in, and turns Mach or kernel codes into their text.
 */
#include "Diagnostics.h"

#include <cstdarg>
#include <cstdio>

#include <mach/mach_error.h>
#include <syslog/DebugLog.h>

namespace CMIO::DP::Sample {

void Print(const char* format, ...) {
    if (!tovra::syslog::DebugEnabled("CMIO_DAL_PlugIn_Sample", 1)) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

const char* ErrorText(int32_t code) {
    return mach_error_string(code);
}

}  // namespace CMIO::DP::Sample
