// CFData and CFMutableData: a byte vector.
#pragma once

#include <CoreFoundation/CFData.h>
#include <tovra/cf/Object.h>

#include <vector>

namespace tovra::cf {

class Data : public Object {
public:
    explicit Data(std::vector<UInt8> bytes);
    static CFTypeID StaticTypeID();

    // Mutable access used by the C functions to append, resize and write in place; pointers taken
    // from it go stale once the vector reallocates.
    std::vector<UInt8>& Bytes() { return bytes_; }
    const std::vector<UInt8>& Bytes() const { return bytes_; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    std::vector<UInt8> bytes_;
};

}  // namespace tovra::cf
