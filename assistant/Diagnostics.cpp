/*
 * Forwards printf-style messages to the debug log under the "CMIO_DPA_Sample" name with the given
 * level, and turns Mach error codes into text through mach_error_string.
 */
#include "Diagnostics.h"

#include <cstdarg>
#include <cstdio>

#include <mach/mach_error.h>
#include <syslog/DebugLog.h>

namespace CMIO::DPA::Sample::Server {

void Log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tovra::syslog::DebugLogV("CMIO_DPA_Sample", level, format, args);
    va_end(args);
}

const char* ErrorText(int32_t code) {
    return mach_error_string(code);
}

}  // namespace CMIO::DPA::Sample::Server
