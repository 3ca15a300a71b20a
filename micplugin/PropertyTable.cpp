#include "PropertyTable.h"

#include "DriverIds.h"

namespace micplugin {

namespace {

std::span<const Property> TableOf(AudioObjectID object) {
    switch (object) {
        case kPlugIn:
            return PlugInProperties();
        case kBox:
            return BoxProperties();
        case kDevice:
            return DeviceProperties();
        case kInputStream:
        case kOutputStream:
            return StreamProperties();
        case kInputVolume:
        case kOutputVolume:
            return VolumeProperties();
        case kInputMute:
        case kOutputMute:
            return MuteProperties();
        case kInputDataSource:
        case kOutputDataSource:
            return DataSourceProperties();
        default:
            return {};
    }
}

bool IsIoScope(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

}  // namespace

const Property* FindProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    for (const Property& p : TableOf(object))
        if (p.selector == address.mSelector)
            return !p.scopedIO || IsIoScope(address.mScope) ? &p : nullptr;
    return nullptr;
}

OSStatus EmptyList(const PropertyCall&, PropertyWriter& out) {
    return out.List(std::span<const AudioObjectID>{});
}

OSStatus OwnerIsDevice(const PropertyCall&, PropertyWriter& out) {
    return out.Value(AudioObjectID(kDevice));
}

}  // namespace micplugin
