/*
 * Keeps a table from object ID to owning plug-in, owner, class and a published flag, plus a list
 * of property listeners, all behind one mutex. IDs come from a counter that starts after the
 * system object and is never reused. Plug-in objects are published when added; other objects only
 * through PublishedAndDied. Changed picks matching listeners under the lock and calls them after
 * releasing it, so a listener may call back into the registry.
 */
#include "Registry.h"

#include <algorithm>

namespace tovra::cmio {
namespace {

// A wildcard on either side matches anything, so a listener on the selector wildcard hears every
// selector.
bool Matches(UInt32 a, UInt32 b, UInt32 wildcard) {
    return a == b || a == wildcard || b == wildcard;
}

}  // namespace

bool AddressesMatch(const CMIOObjectPropertyAddress& a, const CMIOObjectPropertyAddress& b) {
    return Matches(a.mSelector, b.mSelector, kCMIOObjectPropertySelectorWildcard) &&
           Matches(a.mScope, b.mScope, kCMIOObjectPropertyScopeWildcard) &&
           Matches(a.mElement, b.mElement, kCMIOObjectPropertyElementWildcard);
}

Registry& Registry::Get() {
    // Never deleted, for the reason given beside it.
    static auto* registry = new Registry;  // plug-ins may call in while the process ends
    return *registry;
}

CMIOObjectID Registry::Create(CMIOHardwarePlugInRef plug_in, CMIOObjectID owner,
                              CMIOClassID class_id) {
    std::lock_guard guard(lock_);
    CMIOObjectID id = next_id_++;
    objects_[id] = Record{plug_in, owner, class_id, false};
    return id;
}

CMIOObjectID Registry::AddPlugIn(CMIOHardwarePlugInRef plug_in) {
    std::lock_guard guard(lock_);
    CMIOObjectID id = next_id_++;
    objects_[id] = Record{plug_in, kCMIOObjectSystemObject, kCMIOPlugInClassID, true};
    return id;
}

void Registry::Forget(CMIOHardwarePlugInRef plug_in) {
    std::lock_guard guard(lock_);
    // Removes every record of the plug-in, published or not, but leaves listeners on those IDs in
    // place.
    std::erase_if(objects_, [plug_in](auto& entry) { return entry.second.plug_in == plug_in; });
}

// The caller must already hold lock_.
bool Registry::OwnedBy(CMIOObjectID object_id, CMIOHardwarePlugInRef plug_in) {
    auto found = objects_.find(object_id);
    return found != objects_.end() && found->second.plug_in == plug_in;
}

// Removes a whole ownership tree: device 5 owning stream 6, which owns object 8, removes all
// three. Children are collected before recursing because each recursion erases from the map being
// scanned.
void Registry::RemoveWithChildrenLocked(CMIOObjectID object_id) {
    objects_.erase(object_id);
    std::vector<CMIOObjectID> children;
    for (auto& [id, record] : objects_)
        if (record.owner == object_id) children.push_back(id);
    for (auto child : children)
        RemoveWithChildrenLocked(child);
}

OSStatus Registry::PublishedAndDied(CMIOHardwarePlugInRef plug_in, CMIOObjectID owner,
                                    const std::vector<CMIOObjectID>& published,
                                    const std::vector<CMIOObjectID>& dead) {
    bool devices_changed = false;
    {
        std::lock_guard guard(lock_);
        // Every ID is checked before anything changes, so one foreign or unknown ID leaves the
        // table as it was.
        for (auto id : published)
            if (!OwnedBy(id, plug_in)) return kCMIOHardwareBadObjectError;
        for (auto id : dead)
            if (!OwnedBy(id, plug_in)) return kCMIOHardwareBadObjectError;
        for (auto id : published) {
            objects_[id].published = true;
            devices_changed = devices_changed || objects_[id].class_id == kCMIODeviceClassID;
        }
        // An ID in both lists is published and then removed.
        for (auto id : dead) {
            devices_changed = devices_changed || objects_[id].class_id == kCMIODeviceClassID;
            RemoveWithChildrenLocked(id);
        }
    }
    CMIOObjectPropertyAddress owned{kCMIOObjectPropertyOwnedObjects, kCMIOObjectPropertyScopeGlobal,
                                    kCMIOObjectPropertyElementMain};
    // Sent even when both lists are empty. It runs after the lock is released because Changed
    // takes the lock itself.
    Changed(owner, {owned});
    if (devices_changed) {
        CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices,
                                          kCMIOObjectPropertyScopeGlobal,
                                          kCMIOObjectPropertyElementMain};
        Changed(kCMIOObjectSystemObject, {devices});
    }
    return kCMIOHardwareNoError;
}

void Registry::Changed(CMIOObjectID object_id,
                       const std::vector<CMIOObjectPropertyAddress>& addresses) {
    // Listeners are copied out so callbacks can add or remove listeners without deadlock or
    // invalidating the loop.
    std::vector<Listener> due;
    {
        std::lock_guard guard(lock_);
        for (auto& listener : listeners_) {
            if (listener.object_id != object_id) continue;
            bool hit = std::any_of(addresses.begin(), addresses.end(), [&](auto& address) {
                return AddressesMatch(listener.address, address);
            });
            if (hit) due.push_back(listener);
        }
    }
    // Each matching listener receives every address of the change, not only the ones it matched.
    for (auto& listener : due)
        listener.proc(object_id, static_cast<UInt32>(addresses.size()), addresses.data(),
                      listener.client_data);
}

CMIOHardwarePlugInRef Registry::PlugInOf(CMIOObjectID object_id) {
    std::lock_guard guard(lock_);
    auto found = objects_.find(object_id);
    // Unpublished objects are treated like unknown IDs, so calls to them are refused.
    if (found == objects_.end() || !found->second.published) return nullptr;
    return found->second.plug_in;
}

std::vector<CMIOObjectID> Registry::PublishedOfClass(CMIOClassID class_id) {
    std::lock_guard guard(lock_);
    std::vector<CMIOObjectID> out;
    for (auto& [id, record] : objects_)
        if (record.published && record.class_id == class_id) out.push_back(id);
    return out;
}

OSStatus Registry::AddListener(CMIOObjectID object_id, const CMIOObjectPropertyAddress& address,
                               CMIOObjectPropertyListenerProc proc, void* client_data) {
    if (proc == nullptr) return kCMIOHardwareIllegalOperationError;
    std::lock_guard guard(lock_);
    // Duplicates are kept, so a listener added twice is called twice per change.
    listeners_.push_back(Listener{object_id, address, proc, client_data});
    return kCMIOHardwareNoError;
}

OSStatus Registry::RemoveListener(CMIOObjectID object_id, const CMIOObjectPropertyAddress& address,
                                  CMIOObjectPropertyListenerProc proc, void* client_data) {
    std::lock_guard guard(lock_);
    auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.object_id == object_id && l.proc == proc && l.client_data == client_data &&
               l.address.mSelector == address.mSelector && l.address.mScope == address.mScope &&
               l.address.mElement == address.mElement;
    });
    if (found == listeners_.end()) return kCMIOHardwareIllegalOperationError;
    listeners_.erase(found);
    return kCMIOHardwareNoError;
}

}  // namespace tovra::cmio
