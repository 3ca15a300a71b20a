/*
 * Implements the CFArray C functions on top of the Array object. Each entry point first confirms
 * with As<Array> that the reference is an array, then checks the index or range and forwards to
 * Insert, Set, Remove or Clear; those run the element callbacks around the vector. When the
 * arguments are bad, most functions return nullptr, 0 or kCFNotFound, or do nothing. Immutable and
 * mutable references point to the same Array object. kCFTypeArrayCallBacks connects the element
 * callbacks to CFRetain, CFRelease and CFEqual.
 */
#include "Array.h"

namespace tovra::cf {

// The callbacks are copied by value. With null callbacks, all fields are null: values are stored
// without a retain and compared by pointer.
Array::Array(const CFArrayCallBacks* callbacks)
    : Object(StaticTypeID()), callbacks_(callbacks ? *callbacks : CFArrayCallBacks{}) {}

Array::~Array() {
    // Releases every remaining element through the release callback.
    Clear();
}

CFTypeID Array::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFArray");
    return id;
}

// The allocator argument is always nullptr, and whatever retain returns is the pointer that gets
// stored.
const void* Array::Retained(const void* value) const {
    return callbacks_.retain ? callbacks_.retain(nullptr, value) : value;
}

void Array::ReleaseValue(const void* value) const {
    if (callbacks_.release) callbacks_.release(nullptr, value);
}

bool Array::ValuesEqual(const void* a, const void* b) const {
    // Identical pointers count as equal without calling the callback, which also covers two NULL
    // entries.
    return callbacks_.equal ? a == b || callbacks_.equal(a, b) : a == b;
}

// Compares element by element using this array's equal callback, not the other array's.
bool Array::Equals(const Object& other) const {
    auto& that = static_cast<const Array&>(other);
    if (values_.size() != that.values_.size()) return false;
    for (size_t i = 0; i < values_.size(); ++i)
        if (!ValuesEqual(values_[i], that.values_[i])) return false;
    return true;
}

// Hashes only the count, which stays consistent with Equals because equal arrays have the same
// size. For example, every 3-element array hashes to 3.
CFHashCode Array::Hash() const {
    return values_.size();
}

void Array::Insert(CFIndex index, const void* value) {
    values_.insert(values_.begin() + index, Retained(value));
}

// Retains the new value before releasing the old one. Setting the same value again at its own
// index then never drops it to zero references in between.
void Array::Set(CFIndex index, const void* value) {
    const void* old = values_[static_cast<size_t>(index)];
    values_[static_cast<size_t>(index)] = Retained(value);
    ReleaseValue(old);
}

// Erases the slot before the release callback runs, so the callback never sees a slot that holds a
// released value.
void Array::Remove(CFIndex index) {
    const void* old = values_[static_cast<size_t>(index)];
    values_.erase(values_.begin() + index);
    ReleaseValue(old);
}

// Moves the values out first, so the array is already empty while release callbacks run. clear()
// is needed because a moved-from vector's contents are unspecified.
void Array::Clear() {
    auto old = std::move(values_);
    values_.clear();
    for (auto* value : old)
        ReleaseValue(value);
}

}  // namespace tovra::cf

using tovra::cf::Array;
using tovra::cf::As;
using tovra::cf::AsMutable;

namespace {

CFIndex Count(const Array* array) {
    return static_cast<CFIndex>(array->Values().size());
}

// Compares length against Count minus location instead of adding location and length, which avoids
// overflow. With count 5, {2,3} passes and {2,4} fails because 4 > 3.
bool RangeInside(const Array* array, CFRange range) {
    return range.location >= 0 && range.length >= 0 && range.location <= Count(array) &&
           range.length <= Count(array) - range.location;
}

// Ref() returns a const pointer, so the const_cast is what turns it back into a mutable array
// reference.
CFMutableArrayRef MutableRef(Array* array) {
    return static_cast<CFMutableArrayRef>(const_cast<void*>(array->Ref()));
}

}  // namespace

extern "C" {

static const void* RetainValue(CFAllocatorRef, const void* value) {
    return CFRetain(value);
}

static void ReleaseValue(CFAllocatorRef, const void* value) {
    CFRelease(value);
}

static Boolean EqualValues(const void* a, const void* b) {
    return CFEqual(a, b);
}

// The fields are version, retain, release, copyDescription (none) and equal.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainValue, ReleaseValue, nullptr, EqualValues};

CFTypeID CFArrayGetTypeID() {
    return Array::StaticTypeID();
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks) {
    // A negative count, or null values with a positive count, gives nullptr. A count of 0 with
    // null values gives an empty array.
    if (count < 0 || (values == nullptr && count > 0)) return nullptr;
    auto* array = new Array(callbacks);
    for (CFIndex i = 0; i < count; ++i)
        array->Insert(i, values[i]);
    return MutableRef(array);
}

// The copy is a new mutable Array handed out as immutable.
CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef array) {
    return CFArrayCreateMutableCopy(nullptr, 0, array);
}

// Capacity is ignored, because the vector grows as needed.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callbacks) {
    return MutableRef(new Array(callbacks));
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef array) {
    auto* source = As<Array>(array);
    if (source == nullptr) return nullptr;
    // The copy takes the source's callbacks, so each value is retained again for the copy.
    auto* copy = new Array(&source->CallBacks());
    for (auto* value : source->Values())
        copy->Insert(Count(copy), value);
    return MutableRef(copy);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    auto* object = As<Array>(array);
    // A null or non-array reference gives 0, the same result as an empty array.
    return object == nullptr ? 0 : Count(object);
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    auto* object = As<Array>(array);
    // An out-of-range index gives nullptr, which looks the same as a stored NULL.
    if (object == nullptr || index < 0 || index >= Count(object)) return nullptr;
    return object->Values()[static_cast<size_t>(index)];
}

void CFArrayGetValues(CFArrayRef array, CFRange range, const void** values) {
    auto* object = As<Array>(array);
    // The whole range must fit. A range that only partly overlaps copies nothing and leaves the
    // buffer unchanged.
    if (object == nullptr || values == nullptr || !RangeInside(object, range)) return;
    for (CFIndex i = 0; i < range.length; ++i)
        values[i] = object->Values()[static_cast<size_t>(range.location + i)];
}

CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef array, CFRange range, const void* value) {
    auto* object = As<Array>(array);
    if (object == nullptr || !RangeInside(object, range)) return kCFNotFound;
    // Uses the array's own equal callback and returns the first match from range.location onward.
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        if (object->ValuesEqual(object->Values()[static_cast<size_t>(i)], value)) return i;
    return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value) {
    return CFArrayGetFirstIndexOfValue(array, range, value) != kCFNotFound;
}

void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier,
                          void* context) {
    auto* object = As<Array>(array);
    if (object == nullptr || applier == nullptr || !RangeInside(object, range)) return;
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        applier(object->Values()[static_cast<size_t>(i)], context);
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    auto* object = AsMutable<Array>(array);
    if (object != nullptr) object->Insert(Count(object), value);
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value) {
    auto* object = AsMutable<Array>(array);
    if (object != nullptr && index >= 0 && index <= Count(object)) object->Insert(index, value);
}

void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value) {
    auto* object = AsMutable<Array>(array);
    // An index equal to the count appends. With 3 elements, index 3 inserts a new value and index
    // 4 is ignored.
    if (object == nullptr || index < 0 || index > Count(object)) return;
    if (index == Count(object))
        object->Insert(index, value);
    else
        object->Set(index, value);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index) {
    auto* object = AsMutable<Array>(array);
    if (object != nullptr && index >= 0 && index < Count(object)) object->Remove(index);
}

void CFArrayRemoveAllValues(CFMutableArrayRef array) {
    auto* object = AsMutable<Array>(array);
    if (object != nullptr) object->Clear();
}
}
