// A property object: answers one or more addresses of the object that holds it.
#pragma once

#include <CoreMediaIO/CoreMediaIO.h>

#include <vector>

namespace CMIO::DP {

class Object;

namespace Property {

class Base {
public:
    explicit Base(Object& owner) : owner_(owner) {}
    virtual ~Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    Object& GetOwner() const { return owner_; }
    // The selectors this property answers.
    virtual std::vector<CMIOObjectPropertySelector> GetSelectors() const = 0;
    // False for hidden properties: they keep a value but programs do not see them.
    virtual bool IsActive(const CMIOObjectPropertyAddress& address) const;
    virtual bool IsPropertySettable(const CMIOObjectPropertyAddress& address) const = 0;
    virtual UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress& address,
                                       UInt32 qualifier_size, const void* qualifier) const = 0;
    virtual void GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                                 const void* qualifier, UInt32 data_size, UInt32& data_used,
                                 void* data) const = 0;
    virtual void SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                                 const void* qualifier, UInt32 data_size, const void* data);

protected:
    // Tells listeners of the owner that SELECTOR changed (global scope, main element).
    void Notify(CMIOObjectPropertySelector selector) const;

private:
    Object& owner_;
};

}  // namespace Property
}  // namespace CMIO::DP
