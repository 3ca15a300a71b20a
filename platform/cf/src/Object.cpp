/*
 * Implements reference counting, hashing and a process-wide type-name registry, and the C CF entry
 * points built on them. Each C function casts its CFTypeRef straight to Object and answers 0 or
 * false for null. Objects that are not immortal count references atomically and delete themselves
 * when a release drops the count from 1. Type IDs are indices into a locked vector whose slot 0 is
 * reserved, so the first registered type gets 1.
 */
#include <tovra/cf/Object.h>

#include <CoreFoundation/CFString.h>

#include <mutex>
#include <string>
#include <vector>

namespace tovra::cf {
namespace {

struct TypeTable {
    std::mutex lock;
    std::vector<std::string> names{"(none)"};
};

TypeTable& Types() {
    static auto* table = new TypeTable;  // never destroyed: types outlive static destructors
    return *table;
}

}  // namespace

CFHashCode Object::Hash() const {
    // Drops the low four bits of the address, so objects 16 bytes apart hash to consecutive
    // values, for example 0x1000 gives 0x100.
    return static_cast<CFHashCode>(reinterpret_cast<uintptr_t>(this) >> 4);
}

void Object::Retain() const {
    if (!immortal_) refs_.fetch_add(1, std::memory_order_relaxed);
}

void Object::Release() const {
    if (immortal_) return;
    // fetch_sub returns the old count, so only the thread that took it from 1 deletes. acq_rel
    // makes the other releasers' earlier writes visible before the delete.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CFIndex Object::RetainCount() const {
    // Immortal objects report a fixed large count of 1 << 30 because their counter is never
    // changed.
    return immortal_ ? CFIndex{1} << 30 : refs_.load(std::memory_order_relaxed);
}

CFTypeID RegisterType(const char* name) {
    auto& types = Types();
    std::lock_guard guard(types.lock);
    types.names.emplace_back(name);
    // Returns the index of the name just appended, so IDs grow by one per call and 0 stays
    // "(none)".
    return types.names.size() - 1;
}

const char* TypeName(CFTypeID type) {
    auto& types = Types();
    std::lock_guard guard(types.lock);
    // An unknown ID yields an empty string instead of indexing past the vector.
    return type < types.names.size() ? types.names[type].c_str() : "";
}

}  // namespace tovra::cf

namespace {

const tovra::cf::Object* ObjectOf(CFTypeRef cf) {
    return static_cast<const tovra::cf::Object*>(cf);
}

}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = reinterpret_cast<CFAllocatorRef>(uintptr_t{1});
const CFAllocatorRef kCFAllocatorMalloc = reinterpret_cast<CFAllocatorRef>(uintptr_t{2});
const CFAllocatorRef kCFAllocatorNull = reinterpret_cast<CFAllocatorRef>(uintptr_t{3});

CFTypeRef CFRetain(CFTypeRef cf) {
    if (cf != nullptr) ObjectOf(cf)->Retain();
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (cf != nullptr) ObjectOf(cf)->Release();
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
    return cf == nullptr ? 0 : ObjectOf(cf)->RetainCount();
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
    return cf == nullptr ? 0 : ObjectOf(cf)->TypeID();
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    // Identical pointers, including two nulls, are equal before any type check.
    if (cf1 == cf2) return true;
    if (cf1 == nullptr || cf2 == nullptr) return false;
    auto* a = ObjectOf(cf1);
    auto* b = ObjectOf(cf2);
    // Type IDs are compared first, so Equals only ever receives an object of its own type.
    return a->TypeID() == b->TypeID() && a->Equals(*b);
}

CFHashCode CFHash(CFTypeRef cf) {
    return cf == nullptr ? 0 : ObjectOf(cf)->Hash();
}

CFStringRef CFCopyTypeIDDescription(CFTypeID type_id) {
    return CFStringCreateWithCString(nullptr, tovra::cf::TypeName(type_id), kCFStringEncodingUTF8);
}
}
