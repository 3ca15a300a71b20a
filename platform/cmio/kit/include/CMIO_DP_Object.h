// The base of the plug-in's objects: identity, the properties every object has, the property
// objects it holds, its state mutex, and the process-wide map from object IDs to objects.
#pragma once

#include <CMIO_DP_Property_Base.h>
#include <CMIO_Exception.h>
#include <CMIO_Mutex.h>

#include <vector>

namespace CMIO::DP {

// Only a forward declaration; each object keeps a reference to its plug-in.
class PlugIn;

// Copying is deleted because an object has one identity and holds raw pointers to its property
// objects; a copy would duplicate both.
class Object {
public:
    Object(CMIOObjectID object_id, CMIOClassID class_id, PlugIn& plug_in);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    virtual void Initialize() {}
    virtual void Teardown() {}
    CMIOObjectID GetObjectID() const { return object_id_; }
    void SetObjectID(CMIOObjectID object_id);
    CMIOClassID GetClassID() const { return class_id_; }
    PlugIn& GetPlugIn() const { return plug_in_; }
    // An object is owned by the system object unless a subclass says otherwise.
    virtual CMIOObjectID GetOwnerObjectID() const { return kCMIOObjectSystemObject; }
    virtual CFStringRef CopyObjectName() const { return nullptr; }
    virtual CFStringRef CopyObjectManufacturerName() const { return nullptr; }
    virtual CFStringRef CopyObjectElementName(const CMIOObjectPropertyAddress&) const {
        return nullptr;
    }
    virtual std::vector<CMIOObjectID> GetOwnedObjects() const { return {}; }
    // nullptr by default, meaning the object has no state mutex of its own.
    virtual Mutex* GetObjectStateMutex() { return nullptr; }
    virtual void Show() const;

    virtual bool HasProperty(const CMIOObjectPropertyAddress& address) const;
    virtual bool IsPropertySettable(const CMIOObjectPropertyAddress& address) const;
    virtual UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress& address,
                                       UInt32 qualifier_size, const void* qualifier) const;
    virtual void GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                                 const void* qualifier, UInt32 data_size, UInt32& data_used,
                                 void* data) const;
    virtual void SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                                 const void* qualifier, UInt32 data_size, const void* data);
    // A program started or stopped listening to ADDRESS.
    virtual void PropertyListenerAdded(const CMIOObjectPropertyAddress&) {}
    virtual void PropertyListenerRemoved(const CMIOObjectPropertyAddress&) {}

    // properties_ keeps these as raw pointers. A property must therefore be removed before it is
    // destroyed.
    void AddProperty(Property::Base* property);
    void RemoveProperty(Property::Base* property);
    Property::Base* FindActivePropertyByAddress(const CMIOObjectPropertyAddress& address) const;
    void PropertiesChanged(UInt32 count, const CMIOObjectPropertyAddress* addresses) const;

    // These static members are the process-wide lookup: they give the object and the state mutex
    // registered for an ID.
    static Object* GetObjectByID(CMIOObjectID object_id);
    static void SetObjectStateMutexForID(CMIOObjectID object_id, Mutex* mutex);
    static Mutex* GetObjectStateMutexByID(CMIOObjectID object_id);

protected:
    // Copies VALUE into DATA after checking DATA_SIZE.
    template <class T>
    static void Put(const T& value, UInt32 data_size, UInt32& data_used, void* data) {
        // A buffer smaller than T throws kCMIOHardwareBadPropertySizeError before anything is
        // written, so data_used keeps its old value. For example, a UInt32 into a 2-byte buffer
        // throws.
        ThrowIfNot(data_size >= sizeof(T), kCMIOHardwareBadPropertySizeError);
        *static_cast<T*>(data) = value;
        // data_used is the size of T even when the buffer is larger. For example, a UInt32 written
        // into a 16-byte buffer yields 4.
        data_used = sizeof(T);
    }
    static void PutList(const std::vector<UInt32>& values, UInt32 data_size, UInt32& data_used,
                        void* data);

private:
    CMIOObjectID object_id_;
    // The class ID is fixed at construction, while the object ID can still be changed through
    // SetObjectID.
    const CMIOClassID class_id_;
    PlugIn& plug_in_;
    std::vector<Property::Base*> properties_;
};

}  // namespace CMIO::DP
