// Comparing a string value from a client with our own text.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace micplugin {

// True when `value` is a string equal to `text` (at most 255 bytes are compared).
bool EqualsText(CFTypeRef value, const char* text);

}  // namespace micplugin
