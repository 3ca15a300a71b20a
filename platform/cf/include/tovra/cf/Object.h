// The base of every reference-counted value of the platform layers (CoreFoundation, CoreMedia,
// CoreMediaIO): CFRetain, CFRelease, CFEqual and CFHash work on all of them.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <atomic>

namespace tovra::cf {

class Object {
public:
    explicit Object(CFTypeID type) : type_(type) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    CFTypeID TypeID() const { return type_; }
    virtual bool Equals(const Object& other) const { return this == &other; }
    virtual CFHashCode Hash() const;

    void Retain() const;
    // Deletes the object when the last reference goes.
    void Release() const;
    CFIndex RetainCount() const;
    // Constants live for the whole process; retain and release leave them alone.
    void MakeImmortal() { immortal_ = true; }

    CFTypeRef Ref() const { return this; }

private:
    const CFTypeID type_;
    bool immortal_ = false;
    mutable std::atomic<CFIndex> refs_{1};
};

// A new type identifier, unique in the process.
CFTypeID RegisterType(const char* name);
const char* TypeName(CFTypeID type);

// The object behind REF when it is of type T (by T::StaticTypeID()), else nullptr.
template <class T>
const T* As(CFTypeRef ref) {
    auto* object = static_cast<const Object*>(ref);
    if (object == nullptr || object->TypeID() != T::StaticTypeID()) return nullptr;
    return static_cast<const T*>(object);
}

template <class T>
T* AsMutable(CFTypeRef ref) {
    return const_cast<T*>(As<T>(ref));
}

// Releases a held reference at scope end.
template <class Ref>
class Holder {
public:
    Holder() = default;
    explicit Holder(Ref ref) : ref_(ref) {}
    Holder(Holder&& other) noexcept : ref_(other.release()) {}
    Holder& operator=(Holder&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { reset(); }

    Ref get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    Ref release() {
        Ref ref = ref_;
        ref_ = nullptr;
        return ref;
    }
    void reset(Ref ref = nullptr) {
        if (ref_ != nullptr) CFRelease(ref_);
        ref_ = ref;
    }

private:
    Ref ref_ = nullptr;
};

}  // namespace tovra::cf
