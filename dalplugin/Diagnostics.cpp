#include "Diagnostics.h"

#include <cctype>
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

FourCCText FourCCString(uint32_t code) {
    FourCCText out{};
    const char c[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    bool printable = true;
    for (char ch : c)
        printable = printable && std::isprint(static_cast<unsigned char>(ch));
    if (printable)
        std::snprintf(out.text, sizeof(out.text), "%c%c%c%c", c[0], c[1], c[2], c[3]);
    else
        std::snprintf(out.text, sizeof(out.text), "0x%08X", code);
    return out;
}

}  // namespace CMIO::DP::Sample
