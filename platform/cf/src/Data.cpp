/*
 * Implements CFData and CFMutableData on top of one Data class that owns a byte vector. Every C
 * entry point resolves its ref with As or AsMutable and treats a null result as a no-op or an
 * empty answer. Equality compares the whole byte contents, and the hash is computed over those
 * same bytes so the two stay consistent. The byte pointers returned here point straight into the
 * vector, so a later append or resize may move them.
 */
#include "Data.h"

#include <cstring>
#include <string_view>

namespace tovra::cf {

Data::Data(std::vector<UInt8> bytes) : Object(StaticTypeID()), bytes_(std::move(bytes)) {}

CFTypeID Data::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFData");
    return id;
}

bool Data::Equals(const Object& other) const {
    return bytes_ == static_cast<const Data&>(other).bytes_;
}

// Hashing the bytes as a string_view gives equal contents equal hashes, which matches Equals.
CFHashCode Data::Hash() const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

}  // namespace tovra::cf

using tovra::cf::As;
using tovra::cf::AsMutable;
using tovra::cf::Data;

extern "C" {

CFTypeID CFDataGetTypeID() {
    return Data::StaticTypeID();
}

// A null pointer is allowed only with length 0, which yields an empty Data; a negative length or
// null bytes with a positive length return nullptr.
CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
    return static_cast<CFDataRef>((new Data(std::vector<UInt8>(bytes, bytes + length)))->Ref());
}

// Capacity is only reserved, so the new data still has length 0 until bytes are appended or the
// length is set.
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity) {
    auto* data = new Data({});
    if (capacity > 0) data->Bytes().reserve(static_cast<size_t>(capacity));
    return static_cast<CFMutableDataRef>(const_cast<void*>(data->Ref()));
}

CFIndex CFDataGetLength(CFDataRef data) {
    auto* object = As<Data>(data);
    return object == nullptr ? 0 : static_cast<CFIndex>(object->Bytes().size());
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
    auto* object = As<Data>(data);
    return object == nullptr ? nullptr : object->Bytes().data();
}

UInt8* CFDataGetMutableBytePtr(CFMutableDataRef data) {
    auto* object = AsMutable<Data>(data);
    return object == nullptr ? nullptr : object->Bytes().data();
}

// A range that falls outside the data leaves buffer untouched and reports nothing.
void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer) {
    auto* object = As<Data>(data);
    if (object == nullptr || buffer == nullptr || range.location < 0 || range.length < 0) return;
    auto size = static_cast<CFIndex>(object->Bytes().size());
    // The check is written as size minus location so it cannot overflow: with size 10, location 8
    // and length 3, 3 > 2 rejects it.
    if (range.location > size || range.length > size - range.location) return;
    std::memcpy(buffer, object->Bytes().data() + range.location, static_cast<size_t>(range.length));
}

void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length) {
    auto* object = AsMutable<Data>(data);
    if (object == nullptr || bytes == nullptr || length <= 0) return;
    object->Bytes().insert(object->Bytes().end(), bytes, bytes + length);
}

// Growing fills the new bytes with zeros and shrinking drops the tail; a negative length is
// ignored.
void CFDataSetLength(CFMutableDataRef data, CFIndex length) {
    auto* object = AsMutable<Data>(data);
    if (object != nullptr && length >= 0) object->Bytes().resize(static_cast<size_t>(length));
}
}
