// Serialises a property list as XML.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <optional>
#include <string>

namespace tovra::cf {

// nullopt when PLIST holds something that is not a property-list type or nests too deeply.
std::optional<std::string> WritePlistXml(CFTypeRef plist);

}  // namespace tovra::cf
