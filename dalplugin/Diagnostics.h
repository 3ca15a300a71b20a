// The plug-in's diagnostic lines: standard error, only when the camera framework's debug level
// for "CMIO_DAL_PlugIn_Sample" is at least 1. Each line ends with a line feed.
#pragma once

#include <syslog/FourCCText.h>

#include <cstdint>

namespace CMIO::DP::Sample {

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text of a Mach or kernel code, for the "Error: 0x%X (%s)" lines.
const char* ErrorText(int32_t code);

using tovra::syslog::FourCCString;
using tovra::syslog::FourCCText;

}  // namespace CMIO::DP::Sample
