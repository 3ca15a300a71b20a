/*
 * DebugLevel turns a module key into an environment variable name and parses its value with atoi,
 * so an unset or non-numeric value gives 0; DebugMessage prints only when that level is at least
 * 1.
 */
#include <CMIO_Exception.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace CMIO {

int DebugLevel(const char* module_key) {
    std::string name(module_key);
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? 0 : std::atoi(value);
}

void DebugMessage(const char* module_key, const char* format, ...) {
    if (DebugLevel(module_key) < 1) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace CMIO
