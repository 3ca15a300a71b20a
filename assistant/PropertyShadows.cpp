/*
 * Records the last change time per property address in a map keyed by selector, scope and element,
 * and answers wildcard queries by scanning every entry.
 */
#include "PropertyShadows.h"

namespace CMIO::DPA::Sample::Server {

bool IsCongruent(const PropertyAddress& a, const PropertyAddress& b) {
    auto same = [](uint32_t x, uint32_t y, uint32_t wildcard) {
        // A wildcard on either side matches, so a query with the wildcard selector returns every
        // changed selector of its scope and element.
        return x == y || x == wildcard || y == wildcard;
    };
    return same(a.selector, b.selector, kWildcardSelector) &&
           same(a.scope, b.scope, kWildcardScope) && same(a.element, b.element, kWildcardElement);
}

void PropertyShadows::Changed(const PropertyAddress& address, uint64_t hostTime) {
    mTimes[{address.selector, address.scope, address.element}] = hostTime;
}

void PropertyShadows::Collect(const PropertyAddress& query, uint64_t since,
                              std::vector<PropertyAddress>& out) const {
    for (const auto& [key, time] : mTimes) {
        const PropertyAddress a{std::get<0>(key), std::get<1>(key), std::get<2>(key)};
        // since is inclusive: a change stamped exactly at since is reported again.
        if (time >= since && IsCongruent(a, query)) out.push_back(a);
    }
}

uint64_t PropertyShadows::TimeOf(const PropertyAddress& address) const {
    auto it = mTimes.find({address.selector, address.scope, address.element});
    return it == mTimes.end() ? 0 : it->second;
}

}  // namespace CMIO::DPA::Sample::Server
