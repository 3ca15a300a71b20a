// Parses an XML property list into new CoreFoundation values.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <string>
#include <string_view>

namespace tovra::cf {

struct PlistReadResult {
    CFTypeRef value = nullptr;  // owned by the caller; nullptr on failure
    std::string error;
};

PlistReadResult ReadPlistXml(std::string_view text);

}  // namespace tovra::cf
