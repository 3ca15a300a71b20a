/*
 * Implements CFDictionary as an unordered_map of raw pointers whose hashing, equality, retain and
 * release all go through the key and value callback tables copied at construction. Put, Remove and
 * Clear are the only paths that change the map, and they pair each stored key and value with a
 * retain on entry and a release on exit. The C functions map the Set, Add and Replace variants
 * onto Put's two flags, and copies reuse the source's callbacks. The standard kCFType callback
 * tables route to CFRetain, CFRelease, CFEqual and CFHash.
 */
#include "Dictionary.h"

#include <CoreFoundation/CFString.h>

#include <vector>

namespace tovra::cf {

// A null callback pointer becomes a zero-filled table, so keys are compared by identity and hashed
// by address, and nothing is retained or released. The functors hold the address of this object's
// own key_callbacks_.
Dictionary::Dictionary(const CFDictionaryKeyCallBacks* keys,
                       const CFDictionaryValueCallBacks* values)
    : Object(StaticTypeID()),
      key_callbacks_(keys ? *keys : CFDictionaryKeyCallBacks{}),
      value_callbacks_(values ? *values : CFDictionaryValueCallBacks{}),
      map_(8, KeyHash{&key_callbacks_}, KeyEqual{&key_callbacks_}) {}

// Releases every stored key and value through the callbacks.
Dictionary::~Dictionary() {
    Clear();
}

CFTypeID Dictionary::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFDictionary");
    return id;
}

size_t Dictionary::KeyHash::operator()(const void* key) const {
    return callbacks->hash ? callbacks->hash(key) : std::hash<const void*>{}(key);
}

bool Dictionary::KeyEqual::operator()(const void* a, const void* b) const {
    // Identical pointers always match, even with no equal callback; without one, only identical
    // pointers match.
    return a == b || (callbacks->equal && callbacks->equal(a, b));
}

// Only this dictionary's value equal callback is used; keys are looked up through the other
// dictionary's own callbacks.
bool Dictionary::Equals(const Object& other) const {
    auto& that = static_cast<const Dictionary&>(other);
    if (Count() != that.Count()) return false;
    for (auto& [key, value] : map_) {
        const void* theirs = nullptr;
        if (!that.Find(key, &theirs)) return false;
        bool same =
            value == theirs || (value_callbacks_.equal && value_callbacks_.equal(value, theirs));
        if (!same) return false;
    }
    return true;
}

CFHashCode Dictionary::Hash() const {
    return map_.size();
}

// value may be null when only presence is wanted.
bool Dictionary::Find(const void* key, const void** value) const {
    auto found = map_.find(key);
    if (found == map_.end()) return false;
    if (value != nullptr) *value = found->second;
    return true;
}

// With add false, a missing key is ignored; with replace false, an existing key is left as it is.
void Dictionary::Put(const void* key, const void* value, bool add, bool replace) {
    auto found = map_.find(key);
    if ((found == map_.end() && !add) || (found != map_.end() && !replace)) return;
    // The new value is retained before the old one is released, so setting a key to the value it
    // already holds never frees that value in between.
    const void* new_value =
        value_callbacks_.retain ? value_callbacks_.retain(nullptr, value) : value;
    // On replace the stored key is kept and the passed key is not retained.
    if (found != map_.end()) {
        const void* old_value = found->second;
        found->second = new_value;
        if (value_callbacks_.release) value_callbacks_.release(nullptr, old_value);
        return;
    }
    const void* new_key = key_callbacks_.retain ? key_callbacks_.retain(nullptr, key) : key;
    map_.emplace(new_key, new_value);
}

void Dictionary::ReleasePair(const void* key, const void* value) const {
    if (key_callbacks_.release) key_callbacks_.release(nullptr, key);
    if (value_callbacks_.release) value_callbacks_.release(nullptr, value);
}

// The entry is erased before its release runs, so a release callback that reaches this dictionary
// already finds the key gone.
void Dictionary::Remove(const void* key) {
    auto found = map_.find(key);
    if (found == map_.end()) return;
    auto [old_key, old_value] = *found;
    map_.erase(found);
    ReleasePair(old_key, old_value);
}

void Dictionary::Clear() {
    // The pairs are copied out and the map emptied first, so release callbacks run only after the
    // map is already empty.
    std::vector<std::pair<const void*, const void*>> old(map_.begin(), map_.end());
    map_.clear();
    for (auto& [key, value] : old)
        ReleasePair(key, value);
}

}  // namespace tovra::cf

using tovra::cf::As;
using tovra::cf::AsMutable;
using tovra::cf::Dictionary;

namespace {

CFMutableDictionaryRef MutableRef(Dictionary* dict) {
    return static_cast<CFMutableDictionaryRef>(const_cast<void*>(dict->Ref()));
}

}  // namespace

extern "C" {

static const void* RetainValue(CFAllocatorRef, const void* value) {
    return CFRetain(value);
}

static void ReleaseValue(CFAllocatorRef, const void* value) {
    CFRelease(value);
}

// Used as the key retain, so a string key is stored as a copy rather than the caller's object.
static const void* CopyStringKey(CFAllocatorRef, const void* value) {
    return CFStringCreateCopy(nullptr, static_cast<CFStringRef>(value));
}

static Boolean EqualValues(const void* a, const void* b) {
    return CFEqual(a, b);
}

static CFHashCode HashValue(const void* value) {
    return CFHash(value);
}

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,       RetainValue, ReleaseValue,
                                                                nullptr, EqualValues, HashValue};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0, CopyStringKey, ReleaseValue, nullptr, EqualValues, HashValue};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainValue, ReleaseValue,
                                                                    nullptr, EqualValues};

CFTypeID CFDictionaryGetTypeID() {
    return Dictionary::StaticTypeID();
}

// Duplicate keys are allowed: with keys {a, a} and values {1, 2}, the second Put replaces the
// first, leaving one entry holding 2 and releasing 1.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks) {
    if (count < 0 || (count > 0 && (keys == nullptr || values == nullptr))) return nullptr;
    auto* dict = new Dictionary(key_callbacks, value_callbacks);
    for (CFIndex i = 0; i < count; ++i)
        dict->Put(keys[i], values[i], true, true);
    return MutableRef(dict);
}

// The result is in fact a mutable dictionary with the source's callbacks.
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef dict) {
    return CFDictionaryCreateMutableCopy(nullptr, 0, dict);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* key_callbacks,
    const CFDictionaryValueCallBacks* value_callbacks) {
    return MutableRef(new Dictionary(key_callbacks, value_callbacks));
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex,
                                                     CFDictionaryRef dict) {
    auto* source = As<Dictionary>(dict);
    if (source == nullptr) return nullptr;
    auto* copy = new Dictionary(&source->KeyCallBacks(), &source->ValueCallBacks());
    // Every pair goes through Put, so the copy takes its own retains under the same callbacks.
    source->ForEach([&](const void* key, const void* value) { copy->Put(key, value, true, true); });
    return MutableRef(copy);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
    auto* object = As<Dictionary>(dict);
    return object == nullptr ? 0 : object->Count();
}

// A missing key and a stored null value both give nullptr; use GetValueIfPresent to tell them
// apart.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
    const void* value = nullptr;
    CFDictionaryGetValueIfPresent(dict, key, &value);
    return value;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value) {
    auto* object = As<Dictionary>(dict);
    return object != nullptr && object->Find(key, value);
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key) {
    return CFDictionaryGetValueIfPresent(dict, key, nullptr);
}

// Each non-null array must hold at least Count() slots; keys[i] and values[i] come from the same
// entry, in the map's iteration order.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
    auto* object = As<Dictionary>(dict);
    if (object == nullptr) return;
    size_t i = 0;
    object->ForEach([&](const void* key, const void* value) {
        if (keys != nullptr) keys[i] = key;
        if (values != nullptr) values[i] = value;
        ++i;
    });
}

void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier,
                               void* context) {
    auto* object = As<Dictionary>(dict);
    if (object == nullptr || applier == nullptr) return;
    object->ForEach([&](const void* key, const void* value) { applier(key, value, context); });
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (auto* object = AsMutable<Dictionary>(dict)) object->Put(key, value, true, true);
}

void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (auto* object = AsMutable<Dictionary>(dict)) object->Put(key, value, true, false);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (auto* object = AsMutable<Dictionary>(dict)) object->Put(key, value, false, true);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key) {
    if (auto* object = AsMutable<Dictionary>(dict)) object->Remove(key);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict) {
    if (auto* object = AsMutable<Dictionary>(dict)) object->Clear();
}
}
