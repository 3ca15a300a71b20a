/*
 * Represents one stream of a device: it answers four fixed read-only properties itself and passes
 * every other selector to the object base, which consults the format list and clock handlers
 * registered at construction. The stream uses its device's state mutex and reports the device as
 * its owner, so calls on a stream and on its device serialize with each other. The hardware hooks
 * succeed without doing anything unless overridden.
 */
#include <CMIO_DP_Device.h>
#include <CMIO_DP_PlugIn.h>
#include <CMIO_DP_Stream.h>

namespace CMIO::DP {
namespace {

// These four selectors are answered directly, are never settable and are all UInt32.
bool IsStreamSelector(CMIOObjectPropertySelector selector) {
    switch (selector) {
        case kCMIOStreamPropertyDirection:
        case kCMIOStreamPropertyTerminalType:
        case kCMIOStreamPropertyStartingChannel:
        case kCMIOStreamPropertyLatency:
            return true;
        default:
            return false;
    }
}

}  // namespace

Stream::Stream(CMIOStreamID stream_id, PlugIn& plug_in, Device& owner,
               CMIOObjectPropertyScope scope, UInt32 starting_channel)
    : Object(stream_id, kCMIOStreamClassID, plug_in),
      device_(owner),
      is_input_(scope == kCMIODevicePropertyScopeInput),
      starting_channel_(starting_channel),
      format_list_(*this),
      clock_(*this) {
    // The handlers are members, so they are registered by address and must be removed before
    // destruction.
    AddProperty(&format_list_);
    AddProperty(&clock_);
}

Stream::~Stream() {
    // Removed in reverse order of registration.
    RemoveProperty(&clock_);
    RemoveProperty(&format_list_);
}

void Stream::Initialize() {
    Object::Initialize();
}

void Stream::Teardown() {
    Object::Teardown();
}

CMIOObjectID Stream::GetOwnerObjectID() const {
    return device_.GetObjectID();
}

// Shares the device's mutex, so locking a stream also blocks the device.
Mutex* Stream::GetObjectStateMutex() {
    return device_.GetObjectStateMutex();
}

CMIOObjectPropertyScope Stream::GetDevicePropertyScope() const {
    return is_input_ ? kCMIODevicePropertyScopeInput : kCMIODevicePropertyScopeOutput;
}

bool Stream::TellHardwareToSetFormatDescription(CMFormatDescriptionRef) {
    return true;
}

bool Stream::TellHardwareToSetFrameRate(Float64) {
    return true;
}

bool Stream::HasProperty(const CMIOObjectPropertyAddress& address) const {
    return IsStreamSelector(address.mSelector) || Object::HasProperty(address);
}

bool Stream::IsPropertySettable(const CMIOObjectPropertyAddress& address) const {
    if (IsStreamSelector(address.mSelector)) return false;
    return Object::IsPropertySettable(address);
}

UInt32 Stream::GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                                   const void* qualifier) const {
    if (IsStreamSelector(address.mSelector)) return sizeof(UInt32);
    return Object::GetPropertyDataSize(address, qualifier_size, qualifier);
}

void Stream::GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32 data_size, UInt32& data_used,
                             void* data) const {
    switch (address.mSelector) {
        case kCMIOStreamPropertyDirection:
            // 1 for input, 0 for output.
            return Put<UInt32>(is_input_ ? 1 : 0, data_size, data_used, data);
        case kCMIOStreamPropertyTerminalType:
            return Put<UInt32>(GetTerminalType(), data_size, data_used, data);
        case kCMIOStreamPropertyStartingChannel:
            return Put<UInt32>(starting_channel_, data_size, data_used, data);
        case kCMIOStreamPropertyLatency:
            return Put<UInt32>(GetLatency(), data_size, data_used, data);
        default:
            return Object::GetPropertyData(address, qualifier_size, qualifier, data_size, data_used,
                                           data);
    }
}

}  // namespace CMIO::DP
