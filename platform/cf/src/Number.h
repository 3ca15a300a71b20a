// CFNumber (an integer or a floating-point value with its declared type) and CFBoolean.
#pragma once

#include <CoreFoundation/CFNumber.h>
#include <tovra/cf/Object.h>

namespace tovra::cf {

// Holds a CFNumber as its declared CFNumberType and a flag saying whether the integer or the
// floating-point field carries the value. The plist writer reads IsFloat to pick which accessor to
// print.
class Number : public Object {
public:
    Number(CFNumberType type, int64_t integer);
    Number(CFNumberType type, double real);
    static CFTypeID StaticTypeID();

    CFNumberType Type() const { return type_; }
    bool IsFloat() const { return is_float_; }
    int64_t Integer() const { return integer_; }
    double Real() const { return real_; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;
    int Compare(const Number& other) const;

private:
    CFNumberType type_;
    bool is_float_;
    int64_t integer_;
    double real_;
};

// Backs CFBoolean. The plist writer prints <true/> or <false/> from Value().
class BooleanValue : public Object {
public:
    explicit BooleanValue(bool value);
    static CFTypeID StaticTypeID();
    bool Value() const { return value_; }

private:
    bool value_;
};

}  // namespace tovra::cf
