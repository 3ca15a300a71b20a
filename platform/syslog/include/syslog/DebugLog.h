// Diagnostics of the camera-side programs. A message of a module has a level and is written to
// the system log (vsyslog, error priority) only when the user's "com.apple.cmio" defaults hold
// "Debug" as true and, under "<module>.Debug", an integer that is -1 or not below the level.
// The preferences are read once per process. With TOVRA_LOG_STDERR=1 in the environment the
// messages that pass the gate are also written to standard error.
#pragma once

#include <cstdarg>
#include <string>

namespace tovra::syslog {

// The defaults domain the gate is read from.
inline constexpr const char* kDebugDomain = "com.apple.cmio";

// Whether messages of `module` at `level` are written.
bool DebugEnabled(const char* module, int level);

// printf-style; suppressed unless DebugEnabled(module, level).
void DebugLog(const char* module, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void DebugLogV(const char* module, int level, const char* format, va_list args);

// The threshold stored for a module: -1 (everything), a level, or 0 when debugging is off or
// nothing usable is stored. Exposed for tests; not cached.
int ReadDebugThreshold(const std::string& module);

}  // namespace tovra::syslog
