// Small queries every host of camera plug-ins makes: an address in the global scope, a property
// that holds one plain value, and a property that holds a list of object ids.
#pragma once

#include <CoreMediaIO/CMIOHardwareObject.h>

#include <vector>

namespace tovra::cmio {

inline CMIOObjectPropertyAddress GlobalAddress(CMIOObjectPropertySelector selector) {
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

// Reads a global property holding exactly one T (a number, or a reference the caller then owns).
template <class T>
bool GlobalValue(CMIOObjectID object, CMIOObjectPropertySelector selector, T& out) {
    const CMIOObjectPropertyAddress address = GlobalAddress(selector);
    UInt32 used = 0;
    return CMIOObjectGetPropertyData(object, &address, 0, nullptr, sizeof out, &used, &out) ==
               noErr &&
           used == sizeof out;
}

// The ids the property holds; empty when it cannot be read.
inline std::vector<CMIOObjectID> ObjectIds(CMIOObjectID object,
                                           const CMIOObjectPropertyAddress& address) {
    UInt32 size = 0;
    if (CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != noErr) return {};
    std::vector<CMIOObjectID> ids(size / sizeof(CMIOObjectID));
    UInt32 used = 0;
    if (ids.empty() ||
        CMIOObjectGetPropertyData(object, &address, 0, nullptr, size, &used, ids.data()) != noErr)
        return {};
    ids.resize(used / sizeof(CMIOObjectID));
    return ids;
}

}  // namespace tovra::cmio
