/*
 * Object keeps a process-wide map from object ID to Object and to its state Mutex, guarded by one
 * std::mutex, so any thread can look up an object by ID. Each property query first goes to the
 * registered Property::Base objects, where the first one that lists the selector and is active
 * wins. Otherwise Object answers the common selectors, name and manufacturer itself, and throws
 * kCMIOHardwareUnknownPropertyError for anything else. Subclasses such as Device handle their own
 * selectors first and fall back to these methods.
 */
#include <CMIO_DP_Object.h>
#include <CMIO_DP_PlugIn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace CMIO::DP {
namespace {

// One lock guards both maps, so an object entry and its mutex entry change together.
struct ObjectMaps {
    std::mutex lock;
    std::map<CMIOObjectID, Object*> objects;
    std::map<CMIOObjectID, Mutex*> mutexes;
};

ObjectMaps& Maps() {
    // Never deleted, so the maps stay usable from destructors that run during static destruction.
    static auto* maps = new ObjectMaps;
    return *maps;
}

void MapObject(CMIOObjectID id, Object* object) {
    // kCMIOObjectUnknown is never mapped; mapping an ID that is already present replaces the
    // earlier object.
    if (id == kCMIOObjectUnknown) return;
    std::lock_guard guard(Maps().lock);
    Maps().objects[id] = object;
}

// The object entry is erased only if it still points at this object, so an object that has since
// taken the ID stays mapped; the mutex entry for the ID is erased in either case.
void UnmapObject(CMIOObjectID id, Object* object) {
    std::lock_guard guard(Maps().lock);
    auto found = Maps().objects.find(id);
    if (found != Maps().objects.end() && found->second == object) Maps().objects.erase(found);
    Maps().mutexes.erase(id);
}

bool IsCommonSelector(CMIOObjectPropertySelector selector) {
    switch (selector) {
        case kCMIOObjectPropertyClass:
        case kCMIOObjectPropertyOwner:
        case kCMIOObjectPropertyCreator:
        case kCMIOObjectPropertyOwnedObjects:
        case kCMIOObjectPropertyListenerAdded:
        case kCMIOObjectPropertyListenerRemoved:
            return true;
        default:
            return false;
    }
}

// Takes ownership of a Copy result: a null string throws kCMIOHardwareUnknownPropertyError, and a
// buffer too small for one reference releases the string before throwing
// kCMIOHardwareBadPropertySizeError.
void PutString(CFStringRef string, UInt32 data_size, UInt32& data_used, void* data) {
    ThrowIfNot(string != nullptr, kCMIOHardwareUnknownPropertyError);
    if (data_size < sizeof(CFStringRef)) {
        CFRelease(string);
        throw Exception(kCMIOHardwareBadPropertySizeError);
    }
    *static_cast<CFStringRef*>(data) = string;  // the caller releases it
    data_used = sizeof(CFStringRef);
}

}  // namespace

Object::Object(CMIOObjectID object_id, CMIOClassID class_id, PlugIn& plug_in)
    : object_id_(object_id), class_id_(class_id), plug_in_(plug_in) {
    MapObject(object_id_, this);
}

Object::~Object() {
    UnmapObject(object_id_, this);
}

// Changing the ID also drops any state mutex registered under the old ID, because UnmapObject
// erases it.
void Object::SetObjectID(CMIOObjectID object_id) {
    UnmapObject(object_id_, this);
    object_id_ = object_id;
    MapObject(object_id_, this);
}

Object* Object::GetObjectByID(CMIOObjectID object_id) {
    std::lock_guard guard(Maps().lock);
    auto found = Maps().objects.find(object_id);
    return found == Maps().objects.end() ? nullptr : found->second;
}

// A null mutex removes the entry for the ID.
void Object::SetObjectStateMutexForID(CMIOObjectID object_id, Mutex* mutex) {
    std::lock_guard guard(Maps().lock);
    if (mutex == nullptr)
        Maps().mutexes.erase(object_id);
    else
        Maps().mutexes[object_id] = mutex;
}

Mutex* Object::GetObjectStateMutexByID(CMIOObjectID object_id) {
    std::lock_guard guard(Maps().lock);
    auto found = Maps().mutexes.find(object_id);
    return found == Maps().mutexes.end() ? nullptr : found->second;
}

void Object::Show() const {
    // The class ID is printed as four characters taken from its bytes, high byte first.
    char code[5] = {char(class_id_ >> 24), char(class_id_ >> 16), char(class_id_ >> 8),
                    char(class_id_), 0};
    std::fprintf(stderr, "CMIOObject %u (%s)\n", object_id_, code);
}

// Registering twice leaves one entry; the order of registration decides which property answers a
// selector shared by several.
void Object::AddProperty(Property::Base* property) {
    if (std::find(properties_.begin(), properties_.end(), property) == properties_.end())
        properties_.push_back(property);
}

void Object::RemoveProperty(Property::Base* property) {
    properties_.erase(std::remove(properties_.begin(), properties_.end(), property),
                      properties_.end());
}

// GetSelectors is called again for each property on each lookup. Properties whose IsActive returns
// false, such as NoData and Deck, are never found here.
Property::Base* Object::FindActivePropertyByAddress(
    const CMIOObjectPropertyAddress& address) const {
    for (auto* property : properties_) {
        auto selectors = property->GetSelectors();
        if (std::find(selectors.begin(), selectors.end(), address.mSelector) != selectors.end() &&
            property->IsActive(address))
            return property;
    }
    return nullptr;
}

void Object::PropertiesChanged(UInt32 count, const CMIOObjectPropertyAddress* addresses) const {
    CMIOObjectPropertiesChanged(plug_in_.GetInterface(), object_id_, count, addresses);
}

bool Object::HasProperty(const CMIOObjectPropertyAddress& address) const {
    if (FindActivePropertyByAddress(address) != nullptr) return true;
    // The common selectors exist on every object.
    if (IsCommonSelector(address.mSelector)) return true;
    if (address.mSelector == kCMIOObjectPropertyName) {
        CFStringRef name = CopyObjectName();
        if (name != nullptr) CFRelease(name);
        return name != nullptr;
    }
    if (address.mSelector == kCMIOObjectPropertyManufacturer) {
        CFStringRef name = CopyObjectManufacturerName();
        if (name != nullptr) CFRelease(name);
        return name != nullptr;
    }
    return false;
}

// Among the selectors Object answers itself, only the listener notices are settable; an unknown
// selector throws kCMIOHardwareUnknownPropertyError.
bool Object::IsPropertySettable(const CMIOObjectPropertyAddress& address) const {
    if (auto* property = FindActivePropertyByAddress(address))
        return property->IsPropertySettable(address);
    ThrowIfNot(HasProperty(address), kCMIOHardwareUnknownPropertyError);
    return address.mSelector == kCMIOObjectPropertyListenerAdded ||
           address.mSelector == kCMIOObjectPropertyListenerRemoved;
}

UInt32 Object::GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                                   const void* qualifier) const {
    if (auto* property = FindActivePropertyByAddress(address))
        return property->GetPropertyDataSize(address, qualifier_size, qualifier);
    switch (address.mSelector) {
        case kCMIOObjectPropertyClass:
        case kCMIOObjectPropertyOwner:
        case kCMIOObjectPropertyCreator:
            return sizeof(UInt32);
        case kCMIOObjectPropertyListenerAdded:
        case kCMIOObjectPropertyListenerRemoved:
            return sizeof(CMIOObjectPropertyAddress);
        case kCMIOObjectPropertyOwnedObjects:
            return static_cast<UInt32>(GetOwnedObjects().size() * sizeof(CMIOObjectID));
        case kCMIOObjectPropertyName:
        case kCMIOObjectPropertyManufacturer:
            ThrowIfNot(HasProperty(address), kCMIOHardwareUnknownPropertyError);
            return sizeof(CFStringRef);
        default:
            throw Exception(kCMIOHardwareUnknownPropertyError);
    }
}

void Object::PutList(const std::vector<UInt32>& values, UInt32 data_size, UInt32& data_used,
                     void* data) {
    // Copies only as many values as fit and truncates silently: with data_size 10 and three
    // values, count is 2 and data_used is 8.
    UInt32 count = std::min<UInt32>(data_size / sizeof(UInt32), values.size());
    if (count > 0) std::memcpy(data, values.data(), count * sizeof(UInt32));
    data_used = count * sizeof(UInt32);
}

void Object::GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32 data_size, UInt32& data_used,
                             void* data) const {
    if (auto* property = FindActivePropertyByAddress(address))
        return property->GetPropertyData(address, qualifier_size, qualifier, data_size, data_used,
                                         data);
    switch (address.mSelector) {
        case kCMIOObjectPropertyClass:
            return Put<UInt32>(class_id_, data_size, data_used, data);
        case kCMIOObjectPropertyOwner:
            return Put<UInt32>(GetOwnerObjectID(), data_size, data_used, data);
        case kCMIOObjectPropertyCreator:
            return Put<UInt32>(plug_in_.GetObjectID(), data_size, data_used, data);
        case kCMIOObjectPropertyOwnedObjects:
            return PutList(GetOwnedObjects(), data_size, data_used, data);
        case kCMIOObjectPropertyName:
            return PutString(CopyObjectName(), data_size, data_used, data);
        case kCMIOObjectPropertyManufacturer:
            return PutString(CopyObjectManufacturerName(), data_size, data_used, data);
        default:
            throw Exception(kCMIOHardwareUnknownPropertyError);
    }
}

void Object::SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32 data_size, const void* data) {
    // A found property's settability is checked before delegating, so a read-only property throws
    // kCMIOHardwareIllegalOperationError.
    if (auto* property = FindActivePropertyByAddress(address)) {
        ThrowIfNot(property->IsPropertySettable(address), kCMIOHardwareIllegalOperationError);
        return property->SetPropertyData(address, qualifier_size, qualifier, data_size, data);
    }
    bool added = address.mSelector == kCMIOObjectPropertyListenerAdded;
    if (added || address.mSelector == kCMIOObjectPropertyListenerRemoved) {
        // The listener notices carry exactly one property address; any other size throws
        // kCMIOHardwareBadPropertySizeError.
        ThrowIfNot(data_size == sizeof(CMIOObjectPropertyAddress),
                   kCMIOHardwareBadPropertySizeError);
        CMIOObjectPropertyAddress listened;
        std::memcpy(&listened, data, sizeof listened);
        if (added)
            PropertyListenerAdded(listened);
        else
            PropertyListenerRemoved(listened);
        return;
    }
    // A known but unsettable selector, such as the class, throws
    // kCMIOHardwareIllegalOperationError; an unknown one throws kCMIOHardwareUnknownPropertyError.
    ThrowIfNot(!HasProperty(address), kCMIOHardwareIllegalOperationError);
    throw Exception(kCMIOHardwareUnknownPropertyError);
}

}  // namespace CMIO::DP
