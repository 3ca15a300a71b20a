#include "Diagnostics.h"

#include <cctype>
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

}  // namespace CMIO::DPA::Sample::Server
