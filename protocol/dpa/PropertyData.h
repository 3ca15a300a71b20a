// Data layouts of the properties that travel through GetPropertyState and SetPropertyState:
// which selectors exist, who owns them, the exact size a set takes, and checked building and
// reading of the values on either side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "MessageSet.h"
#include "VMRegion.h"

namespace CMIO::DPA::Sample {

using PropertyBytes = std::span<const uint8_t>;

enum class PropertyOwner { Device, Stream };

struct PropertyLayout {
    uint32_t selector;
    PropertyOwner owner;
    uint32_t setSize;  // exact data size a set takes; 0 when the property is not settable
};

// The layout of a selector the assistant serves; null for any other ('who?').
const PropertyLayout* FindPropertyLayout(uint32_t selector);

// Status of setting `selector` with `dataSize` bytes: 0, 'who?' (unknown or not settable) or
// '!siz' (wrong size).
int32_t CheckSetSize(uint32_t selector, size_t dataSize);

// ---- Building answers (assistant) ----

template <typename T>
kern_return_t MakeArrayAnswer(std::span<const T> values, VMRegion& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    kern_return_t kr = VMRegion::Allocate(values.size_bytes(), out);
    if (kr == KERN_SUCCESS && !values.empty())
        std::memcpy(out.Data(), values.data(), values.size_bytes());
    return kr;
}

template <typename T>
kern_return_t MakeValueAnswer(const T& value, VMRegion& out) {
    return MakeArrayAnswer(std::span<const T>(&value, 1), out);
}

// 'slay': the stream count n, then a channel count of 1 for each stream (4 + 4n bytes).
kern_return_t MakeStreamConfigurationAnswer(uint32_t streams, VMRegion& out);

// ---- Reading values (either side; sizes are untrusted) ----

// Exactly one T.
template <typename T>
bool ReadExact(PropertyBytes data, T& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (data.size() != sizeof(T)) return false;
    std::memcpy(&out, data.data(), sizeof(T));
    return true;
}

// One T followed by fewer than sizeof(T) further bytes, as answers of a scalar are accepted.
template <typename T>
bool ReadLeading(PropertyBytes data, T& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (data.size() < sizeof(T) || data.size() >= 2 * sizeof(T)) return false;
    std::memcpy(&out, data.data(), sizeof(T));
    return true;
}

// A whole number of T.
template <typename T>
bool ReadArray(PropertyBytes data, std::vector<T>& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    out.clear();
    if (data.size() % sizeof(T) != 0) return false;
    out.resize(data.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), data.data(), data.size());
    return true;
}

// 'slay': the channel count of each stream; false unless the size is exactly 4 + 4n.
bool ReadStreamConfiguration(PropertyBytes data, std::vector<uint32_t>& channelCounts);

// 'nfr#' qualifier: the frame type it names (exactly 4 bytes), otherwise `current`.
FrameType FrameTypeQualifier(PropertyBytes qualifier, FrameType current);

}  // namespace CMIO::DPA::Sample
