/*
 * CFUUID objects hold sixteen bytes and are created at random, from a CFUUIDBytes struct, from
 * text, or as interned constants. Text is read and written as 32 hex digits in 8-4-4-4-12 groups.
 * CFUUIDCreateString emits the same layout ParseUuid accepts, so a string round-trips to equal
 * bytes.
 */
#include "Uuid.h"

#include "String.h"

#include <cstring>
#include <map>
#include <mutex>
#include <random>

namespace tovra::cf {

Uuid::Uuid(const std::array<UInt8, 16>& bytes) : Object(StaticTypeID()), bytes_(bytes) {}

CFTypeID Uuid::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFUUID");
    return id;
}

CFUUIDRef Uuid::Create(const std::array<UInt8, 16>& bytes) {
    return static_cast<CFUUIDRef>((new Uuid(bytes))->Ref());
}

bool Uuid::Equals(const Object& other) const {
    return bytes_ == static_cast<const Uuid&>(other).bytes_;
}

CFHashCode Uuid::Hash() const {
    CFHashCode hash;
    // Takes the first sizeof(CFHashCode) bytes, so equal bytes always hash equal.
    std::memcpy(&hash, bytes_.data(), sizeof hash);
    return hash;
}

}  // namespace tovra::cf

using tovra::cf::As;
using tovra::cf::Uuid;
using UuidBytes = std::array<UInt8, 16>;

namespace {

UuidBytes FromStruct(const CFUUIDBytes& in) {
    UuidBytes out;
    // Copies the struct's memory in field order, byte0 first.
    std::memcpy(out.data(), &in, out.size());
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsDashPosition(size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

bool ParseUuid(std::string_view text, UuidBytes& out) {
    // Exactly 36 characters, with dashes at positions 8, 13, 18 and 23 and hex digits of either
    // case elsewhere.
    if (text.size() != 36) return false;
    size_t nibble = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (IsDashPosition(i)) {
            if (text[i] != '-') return false;
            continue;
        }
        int value = HexValue(text[i]);
        if (value < 0) return false;
        // Even nibbles set the high half of a byte and odd ones fill the low half, so "12" gives
        // 0x12. OUT is complete only when true is returned.
        if (nibble % 2 == 0)
            out[nibble / 2] = static_cast<UInt8>(value << 4);
        else
            out[nibble / 2] |= static_cast<UInt8>(value);
        ++nibble;
    }
    return true;
}

}  // namespace

extern "C" {

CFTypeID CFUUIDGetTypeID() {
    return Uuid::StaticTypeID();
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
    std::random_device random;
    UuidBytes bytes;
    for (auto& byte : bytes)
        byte = static_cast<UInt8>(random());
    // Forces the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10.
    bytes[6] = static_cast<UInt8>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<UInt8>((bytes[8] & 0x3F) | 0x80);
    return Uuid::Create(bytes);
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
    return Uuid::Create(FromStruct(bytes));
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef string) {
    UuidBytes bytes;
    if (!ParseUuid(tovra::cf::TextOf(string), bytes)) return nullptr;
    return Uuid::Create(bytes);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
    auto* object = As<Uuid>(uuid);
    if (object == nullptr) return nullptr;
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[object->Bytes()[i] >> 4];
        text += kHex[object->Bytes()[i] & 15];
    }
    return tovra::cf::String::Create(text);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
    // A null or non-UUID reference leaves every byte zero.
    CFUUIDBytes out{};
    if (auto* object = As<Uuid>(uuid)) std::memcpy(&out, object->Bytes().data(), sizeof out);
    return out;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2,
                                         UInt8 byte3, UInt8 byte4, UInt8 byte5, UInt8 byte6,
                                         UInt8 byte7, UInt8 byte8, UInt8 byte9, UInt8 byte10,
                                         UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                         UInt8 byte15) {
    UuidBytes bytes{byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                    byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15};
    static std::mutex lock;
    static auto* constants = new std::map<UuidBytes, const Uuid*>;
    std::lock_guard guard(lock);
    // operator[] inserts a null slot for new bytes, which is filled once; later calls with the
    // same bytes return that same immortal object.
    auto& slot = (*constants)[bytes];
    if (slot == nullptr) {
        auto* uuid = new Uuid(bytes);
        uuid->MakeImmortal();
        slot = uuid;
    }
    return static_cast<CFUUIDRef>(slot->Ref());
}
}
