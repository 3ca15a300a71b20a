// CFUUID: sixteen bytes compared by value.
#pragma once

#include <CoreFoundation/CFUUID.h>
#include <tovra/cf/Object.h>

#include <array>

namespace tovra::cf {

class Uuid : public Object {
public:
    explicit Uuid(const std::array<UInt8, 16>& bytes);
    static CFTypeID StaticTypeID();
    static CFUUIDRef Create(const std::array<UInt8, 16>& bytes);

    const std::array<UInt8, 16>& Bytes() const { return bytes_; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    // Equality and hashing use only these bytes, so separately created UUIDs with the same bytes
    // compare equal.
    std::array<UInt8, 16> bytes_;
};

}  // namespace tovra::cf
