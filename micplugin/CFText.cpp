/*
 * Converts a CoreFoundation string to UTF-8 in a 256-byte stack buffer and compares it with text;
 * a non-string, or a string that doesn't fit, gives false.
 */
#include "CFText.h"

#include <cstring>

namespace micplugin {

bool EqualsText(CFTypeRef value, const char* text) {
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return false;
    char buffer[256];
    if (!CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer,
                            kCFStringEncodingUTF8))
        return false;
    return std::strcmp(buffer, text) == 0;
}

}  // namespace micplugin
