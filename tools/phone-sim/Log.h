// One-line diagnostics on stderr; stdout carries only the JSON summary.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace phonesim {

[[gnu::format(printf, 1, 2)]] inline void Log(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("tovra-phone: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

}  // namespace phonesim
