/*
 * Table-driven checks and builders for property values. A fixed table gives each served selector
 * its owner, device or stream, and the byte count a set must carry. The functions here look up
 * that table, or encode and decode the 'slay' and 'nfr#' values through the generic read and build
 * templates of the header.
 */
#include "PropertyData.h"

#include <array>

namespace CMIO::DPA::Sample {

namespace {

using enum PropertyOwner;

// A setSize of 0 marks a property that can only be read. Lookups scan in order, so a selector
// listed twice would resolve to its first entry.
constexpr std::array<PropertyLayout, 17> kLayouts = {{
    {Selector::kStreamConfiguration, Device, 0},
    {Selector::kDeviceIsRunningSomewhere, Device, 0},
    {Selector::kHogMode, Device, 0},
    {Selector::kDeviceMaster, Device, sizeof(int32_t)},
    {Selector::kExcludeNonDALAccess, Device, 1},
    {Selector::kClientSyncDiscontinuity, Device, 1},
    {Selector::kFormatDescriptions, Stream, 0},
    {Selector::kFormatDescription, Stream, sizeof(FrameType)},
    {Selector::kFrameRates, Stream, 0},
    {Selector::kFrameRate, Stream, sizeof(double)},
    {Selector::kNoDataTimeoutInMSec, Stream, sizeof(uint32_t)},
    {Selector::kDeviceSyncTimeoutInMSec, Stream, sizeof(uint32_t)},
    {Selector::kNoDataEventCount, Stream, 0},
    {Selector::kEndOfData, Stream, 1},
    {Selector::kDeck, Stream, 0},
    {Selector::kDeckFrameNumber, Stream, 0},
    {Selector::kDeckCueing, Stream, 0},
}};

}  // namespace

const PropertyLayout* FindPropertyLayout(uint32_t selector) {
    for (const PropertyLayout& l : kLayouts)
        if (l.selector == selector) return &l;
    return nullptr;
}

// kFrameRate with 8 bytes gives 0 and with 4 bytes gives '!siz'. kHogMode gives 'who?' at any
// size, because its setSize is 0.
int32_t CheckSetSize(uint32_t selector, size_t dataSize) {
    const PropertyLayout* l = FindPropertyLayout(selector);
    if (!l || l->setSize == 0) return Status::kUnknownProperty;
    return dataSize == l->setSize ? 0 : Status::kBadPropertySize;
}

kern_return_t MakeStreamConfigurationAnswer(uint32_t streams, VMRegion& out) {
    // Every word starts as 1, then the first is replaced by the count: 2 streams give {2, 1, 1}, a
    // 12-byte answer.
    std::vector<uint32_t> words(size_t(streams) + 1, 1);
    words[0] = streams;
    return MakeArrayAnswer(std::span<const uint32_t>(words), out);
}

bool ReadStreamConfiguration(PropertyBytes data, std::vector<uint32_t>& channelCounts) {
    channelCounts.clear();
    uint32_t n = 0;
    if (data.size() < sizeof(n)) return false;
    std::memcpy(&n, data.data(), sizeof(n));
    // Both tests are needed. With n = 2, 13 bytes pass the quotient test ((13 - 4) / 4 = 2) but
    // fail the remainder test.
    if ((data.size() - sizeof(n)) / sizeof(uint32_t) != n ||
        (data.size() - sizeof(n)) % sizeof(uint32_t) != 0)
        return false;
    return ReadArray(data.subspan(sizeof(n)), channelCounts);
}

FrameType FrameTypeQualifier(PropertyBytes qualifier, FrameType current) {
    FrameType type = current;
    return ReadExact(qualifier, type) ? type : current;
}

}  // namespace CMIO::DPA::Sample
