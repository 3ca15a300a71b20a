// CFArray and CFMutableArray: a vector of values kept alive through the element callbacks.
#pragma once

#include <CoreFoundation/CFArray.h>
#include <tovra/cf/Object.h>

#include <vector>

namespace tovra::cf {

// Every stored element has passed through the retain callback and is released once, when it is
// removed, replaced, cleared or when the array is destroyed.
class Array : public Object {
public:
    explicit Array(const CFArrayCallBacks* callbacks);
    ~Array() override;
    static CFTypeID StaticTypeID();

    // Read-only view. All writes go through Insert, Set, Remove or Clear so the callbacks run.
    const std::vector<const void*>& Values() const { return values_; }
    const CFArrayCallBacks& CallBacks() const { return callbacks_; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

    // These do not check indexes; the C functions in Array.cpp check them before calling.
    void Insert(CFIndex index, const void* value);
    void Set(CFIndex index, const void* value);
    void Remove(CFIndex index);
    void Clear();
    bool ValuesEqual(const void* a, const void* b) const;

private:
    const void* Retained(const void* value) const;
    void ReleaseValue(const void* value) const;

    CFArrayCallBacks callbacks_;
    std::vector<const void*> values_;
};

}  // namespace tovra::cf
