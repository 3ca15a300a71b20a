// The assistant's diagnostics: the system log, gated by the "CMIO_DPA_Sample" debug level of the
// user's camera-framework preferences (level 1 for events, 4 for per-frame messages).
#pragma once

#include <syslog/FourCCText.h>

#include <cstdint>

namespace CMIO::DPA::Sample::Server {

inline constexpr int kLogEvent = 1;
inline constexpr int kLogPerFrame = 4;

void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text of a Mach or kernel code, for the "Error: 0x%X (%s)" messages.
const char* ErrorText(int32_t code);

using tovra::syslog::FourCCString;
using tovra::syslog::FourCCText;

}  // namespace CMIO::DPA::Sample::Server
