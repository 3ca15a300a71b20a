// Base64 as property lists carry data.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::cf {

std::string Base64Encode(const std::vector<UInt8>& bytes);
// Skips white space; nullopt for any other character outside the alphabet or bad padding.
std::optional<std::vector<UInt8>> Base64Decode(std::string_view text);

}  // namespace tovra::cf
