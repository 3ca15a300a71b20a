// CFString: immutable UTF-8 text.
#pragma once

#include <CoreFoundation/CFString.h>
#include <tovra/cf/Object.h>

#include <string>
#include <string_view>

namespace tovra::cf {

class String : public Object {
public:
    explicit String(std::string text);
    static CFTypeID StaticTypeID();

    const std::string& Text() const { return text_; }
    CFIndex Utf16Length() const { return utf16_length_; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

    static CFStringRef Create(std::string text);
    static CFStringRef Ref(const String* string) {
        return static_cast<CFStringRef>(string->Object::Ref());
    }

private:
    std::string text_;
    CFIndex utf16_length_;
};

// The UTF-8 text of STRING, or empty when it is not a string.
std::string_view TextOf(CFStringRef string);

// True when BYTES is well-formed UTF-8.
bool IsUtf8(std::string_view bytes);

}  // namespace tovra::cf
