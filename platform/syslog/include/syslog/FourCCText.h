// A four-character code as text for diagnostics: its four characters when they are printable,
// else its hexadecimal value.
#pragma once

#include <cstdint>

namespace tovra::syslog {

struct FourCCText {
    char text[12];
};

FourCCText FourCCString(uint32_t code);

}  // namespace tovra::syslog
