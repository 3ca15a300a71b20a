/*
 * Splits the code into its four bytes, most significant first, and prints them as characters only
 * if all four are printable; otherwise it prints them as 0x%08X.
 */
#include "syslog/FourCCText.h"

#include <cctype>
#include <cstdio>

namespace tovra::syslog {

FourCCText FourCCString(uint32_t code) {
    FourCCText out{};
    const char c[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    bool printable = true;
    for (char ch : c)
        printable = printable && std::isprint(static_cast<unsigned char>(ch));
    if (printable)
        std::snprintf(out.text, sizeof(out.text), "%c%c%c%c", c[0], c[1], c[2], c[3]);
    else
        std::snprintf(out.text, sizeof(out.text), "0x%08X", code);
    return out;
}

}  // namespace tovra::syslog
