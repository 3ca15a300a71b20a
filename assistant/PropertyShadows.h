// When each property of an object last changed (host time), so that a client can ask which
// properties changed since its previous look.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "protocol/dpa/MessageSet.h"

namespace CMIO::DPA::Sample::Server {

// Selector, scope and element match or either side is the wildcard.
bool IsCongruent(const PropertyAddress& a, const PropertyAddress& b);

class PropertyShadows {
public:
    void Changed(const PropertyAddress& address, uint64_t hostTime);
    // Appends the addresses congruent with `query` that changed at or after `since`.
    void Collect(const PropertyAddress& query, uint64_t since,
                 std::vector<PropertyAddress>& out) const;
    // The change time of an address; 0 when it never changed.
    uint64_t TimeOf(const PropertyAddress& address) const;

private:
    using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
    std::map<Key, uint64_t> mTimes;
};

}  // namespace CMIO::DPA::Sample::Server
