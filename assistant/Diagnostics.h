// The assistant's diagnostics: the system log, gated by the "CMIO_DPA_Sample" debug level of the
// user's camera-framework preferences (level 1 for events, 4 for per-frame messages).
#pragma once

#include <cstdint>

namespace CMIO::DPA::Sample::Server {

inline constexpr int kLogEvent = 1;
inline constexpr int kLogPerFrame = 4;

void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text of a Mach or kernel code, for the "Error: 0x%X (%s)" messages.
const char* ErrorText(int32_t code);

// A four-character code as text (four printable characters, or its hexadecimal value).
struct FourCCText {
    char text[12];
};
FourCCText FourCCString(uint32_t code);

}  // namespace CMIO::DPA::Sample::Server
