/*
 * Implements CFNumber and CFBoolean. A Number records its requested type, whether it was created
 * from a float type, and both an int64 and a double form of its value, so reads and comparisons
 * can use whichever form is exact. CFNumberCreate loads the caller's bytes by type size, and
 * CFNumberGetValue stores into the requested type, returning false when the stored value does not
 * round-trip while still writing the converted value. The two booleans are immortal singletons
 * made during static initialization.
 */
#include "Number.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace tovra::cf {
namespace {

bool IsFloatType(CFNumberType type) {
    return type == kCFNumberFloat32Type || type == kCFNumberFloat64Type ||
           type == kCFNumberFloatType || type == kCFNumberDoubleType;
}

// 0 marks an unsupported type, which both CFNumberCreate and CFNumberGetValue reject.
size_t SizeOf(CFNumberType type) {
    switch (type) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType:
            return 1;
        case kCFNumberSInt16Type:
        case kCFNumberShortType:
            return 2;
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
        case kCFNumberFloat32Type:
        case kCFNumberFloatType:
            return 4;
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
        case kCFNumberCFIndexType:
            return 8;
        default:
            return 0;
    }
}

// The narrowed value is always written; the result says whether it round-trips. 300 into int8_t
// stores 44 and returns false.
template <class T>
bool StoreInteger(int64_t value, void* out) {
    auto narrowed = static_cast<T>(value);
    std::memcpy(out, &narrowed, sizeof narrowed);
    return static_cast<int64_t>(narrowed) == value;
}

// Any size other than 1, 2 or 4 is treated as 8 bytes.
bool StoreIntegerOfSize(int64_t value, size_t size, void* out) {
    switch (size) {
        case 1:
            return StoreInteger<int8_t>(value, out);
        case 2:
            return StoreInteger<int16_t>(value, out);
        case 4:
            return StoreInteger<int32_t>(value, out);
        default:
            return StoreInteger<int64_t>(value, out);
    }
}

// A double as int64 the way C converts (towards zero), saturating instead of overflowing.
int64_t Truncated(double value) {
    // NaN becomes 0; the bounds are about 2^63, the int64 limits, and values at or beyond them
    // clamp to max or min.
    if (std::isnan(value)) return 0;
    if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

}  // namespace

Number::Number(CFNumberType type, int64_t integer)
    : Object(StaticTypeID()),
      type_(type),
      is_float_(false),
      integer_(integer),
      real_(static_cast<double>(integer)) {}

// Both forms are kept: 2.7 stores integer_ 2 and real_ 2.7.
Number::Number(CFNumberType type, double real)
    : Object(StaticTypeID()),
      type_(type),
      is_float_(true),
      integer_(Truncated(real)),
      real_(real) {}

CFTypeID Number::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFNumber");
    return id;
}

int Number::Compare(const Number& other) const {
    // Two integer numbers compare exactly as int64, avoiding the rounding a double comparison
    // would bring in above 2^53.
    if (!is_float_ && !other.is_float_)
        return integer_ < other.integer_ ? -1 : integer_ > other.integer_ ? 1 : 0;
    return real_ < other.real_ ? -1 : real_ > other.real_ ? 1 : 0;
}

bool Number::Equals(const Object& other) const {
    return Compare(static_cast<const Number&>(other)) == 0;
}

CFHashCode Number::Hash() const {
    // A float with an integral value hashes like that integer, so 2.0 and 2, which compare equal,
    // also hash equal.
    if (!is_float_ || real_ == static_cast<double>(integer_)) return std::hash<int64_t>{}(integer_);
    return std::hash<double>{}(real_);
}

BooleanValue::BooleanValue(bool value) : Object(StaticTypeID()), value_(value) {
    // Made immortal so the shared true and false objects are never freed by retain and release.
    MakeImmortal();
}

CFTypeID BooleanValue::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFBoolean");
    return id;
}

}  // namespace tovra::cf

using tovra::cf::As;
using tovra::cf::BooleanValue;
using tovra::cf::Number;

namespace {

CFNumberRef RefOf(const Number* number) {
    return static_cast<CFNumberRef>(number->Ref());
}

template <class T>
T Load(const void* value_ptr) {
    T value;
    std::memcpy(&value, value_ptr, sizeof value);
    return value;
}

int64_t LoadInteger(size_t size, const void* value_ptr) {
    switch (size) {
        case 1:
            return Load<int8_t>(value_ptr);
        case 2:
            return Load<int16_t>(value_ptr);
        case 4:
            return Load<int32_t>(value_ptr);
        default:
            return Load<int64_t>(value_ptr);
    }
}

}  // namespace

extern "C" {

const CFBooleanRef kCFBooleanTrue = static_cast<CFBooleanRef>((new BooleanValue(true))->Ref());
const CFBooleanRef kCFBooleanFalse = static_cast<CFBooleanRef>((new BooleanValue(false))->Ref());

CFTypeID CFBooleanGetTypeID() {
    return BooleanValue::StaticTypeID();
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    auto* object = As<BooleanValue>(boolean);
    return object != nullptr && object->Value();
}

CFTypeID CFNumberGetTypeID() {
    return Number::StaticTypeID();
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value_ptr) {
    size_t size = tovra::cf::SizeOf(type);
    if (size == 0 || value_ptr == nullptr) return nullptr;
    if (!tovra::cf::IsFloatType(type)) return RefOf(new Number(type, LoadInteger(size, value_ptr)));
    // A 4-byte float type is read as float and widened; other float types are read as double.
    double real = size == 4 ? Load<float>(value_ptr) : Load<double>(value_ptr);
    return RefOf(new Number(type, real));
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    auto* object = As<Number>(number);
    return object == nullptr ? 0 : object->Type();
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
    auto* object = As<Number>(number);
    return object != nullptr && object->IsFloat();
}

// A supported type with non-null object and value_ptr always gets a value written, even when the
// result is false for a lossy conversion.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value_ptr) {
    auto* object = As<Number>(number);
    size_t size = tovra::cf::SizeOf(type);
    if (object == nullptr || size == 0 || value_ptr == nullptr) return false;
    if (tovra::cf::IsFloatType(type)) {
        double real = object->Real();
        if (size == 4) {
            auto narrowed = static_cast<float>(real);
            std::memcpy(value_ptr, &narrowed, sizeof narrowed);
            // NaN counts as exact even though NaN never compares equal to itself. For example, 0.1
            // does not survive narrowing to float, so this is false.
            return static_cast<double>(narrowed) == real || std::isnan(real);
        }
        std::memcpy(value_ptr, &real, sizeof real);
        // An integer converts exactly only if it comes back unchanged: 2^53 + 1 becomes 2^53 as a
        // double and reports false.
        return object->IsFloat() || static_cast<int64_t>(real) == object->Integer();
    }
    // A float with a fractional part, such as 2.5, stores 2 and reports false.
    bool exact = !object->IsFloat() || static_cast<double>(object->Integer()) == object->Real();
    return tovra::cf::StoreIntegerOfSize(object->Integer(), size, value_ptr) && exact;
}

CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void*) {
    auto* left = As<Number>(a);
    auto* right = As<Number>(b);
    // A null operand compares as equal rather than failing.
    if (left == nullptr || right == nullptr) return kCFCompareEqualTo;
    return left->Compare(*right);
}
}
