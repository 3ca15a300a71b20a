// The process's table of CoreMediaIO objects: which plug-in owns each ID, which are published,
// and who listens to their properties.
#pragma once

#include <CoreMediaIO/CMIOHardwarePlugIn.h>

#include <map>
#include <mutex>
#include <vector>

namespace tovra::cmio {

class Registry {
public:
    static Registry& Get();

    CMIOObjectID Create(CMIOHardwarePlugInRef plug_in, CMIOObjectID owner, CMIOClassID class_id);
    // The plug-in object itself: created and published at once.
    CMIOObjectID AddPlugIn(CMIOHardwarePlugInRef plug_in);
    void Forget(CMIOHardwarePlugInRef plug_in);
    OSStatus PublishedAndDied(CMIOHardwarePlugInRef plug_in, CMIOObjectID owner,
                              const std::vector<CMIOObjectID>& published,
                              const std::vector<CMIOObjectID>& dead);
    void Changed(CMIOObjectID object_id, const std::vector<CMIOObjectPropertyAddress>& addresses);

    // The plug-in that answers for a published object; nullptr for unknown IDs.
    CMIOHardwarePlugInRef PlugInOf(CMIOObjectID object_id);
    std::vector<CMIOObjectID> PublishedOfClass(CMIOClassID class_id);

    OSStatus AddListener(CMIOObjectID object_id, const CMIOObjectPropertyAddress& address,
                         CMIOObjectPropertyListenerProc proc, void* client_data);
    OSStatus RemoveListener(CMIOObjectID object_id, const CMIOObjectPropertyAddress& address,
                            CMIOObjectPropertyListenerProc proc, void* client_data);

private:
    struct Record {
        CMIOHardwarePlugInRef plug_in;
        CMIOObjectID owner;
        CMIOClassID class_id;
        bool published;
    };
    struct Listener {
        CMIOObjectID object_id;
        CMIOObjectPropertyAddress address;
        CMIOObjectPropertyListenerProc proc;
        void* client_data;
    };

    void RemoveWithChildrenLocked(CMIOObjectID object_id);
    bool OwnedBy(CMIOObjectID object_id, CMIOHardwarePlugInRef plug_in);

    std::mutex lock_;
    std::map<CMIOObjectID, Record> objects_;
    std::vector<Listener> listeners_;
    CMIOObjectID next_id_ = kCMIOObjectSystemObject + 1;
};

bool AddressesMatch(const CMIOObjectPropertyAddress& a, const CMIOObjectPropertyAddress& b);

}  // namespace tovra::cmio
