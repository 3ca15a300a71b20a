// The exception of the camera plug-in side: a CoreMediaIO or Mach status.
#pragma once

#include <CoreMediaIO/CoreMediaIO.h>

#include <exception>

namespace CMIO {

class Exception : public std::exception {
public:
    explicit Exception(OSStatus error) : error_(error) {}
    OSStatus GetError() const { return error_; }
    const char* what() const noexcept override { return "CMIO::Exception"; }

private:
    OSStatus error_;
};

// Throws Exception(error) when CONDITION is false.
inline void ThrowIfNot(bool condition, OSStatus error) {
    if (!condition) throw Exception(error);
}

// Level of the debug output for a module key, from the environment variable named after the key
// with every character other than a letter or digit replaced by '_' (0 when unset).
int DebugLevel(const char* module_key);
// Prints to standard error when the key's level is at least 1.
void DebugMessage(const char* module_key, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace CMIO
