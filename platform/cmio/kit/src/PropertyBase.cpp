/*
 * Default behaviour for property handlers: always active, read-only, and able to announce a change
 * on their owner.
 */
#include <CMIO_DP_Object.h>
#include <CMIO_DP_Property_Base.h>

namespace CMIO::DP::Property {

bool Base::IsActive(const CMIOObjectPropertyAddress&) const {
    return true;
}

void Base::SetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32,
                           const void*) {
    throw Exception(kCMIOHardwareIllegalOperationError);
}

// Reports a single address in global scope, main element, so per-scope or per-element changes need
// the owner called directly.
void Base::Notify(CMIOObjectPropertySelector selector) const {
    CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal,
                                      kCMIOObjectPropertyElementMain};
    owner_.PropertiesChanged(1, &address);
}

}  // namespace CMIO::DP::Property
