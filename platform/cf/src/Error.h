// CFError: a domain, a code and a description.
#pragma once

#include <CoreFoundation/CFError.h>
#include <tovra/cf/Object.h>

#include <string>

namespace tovra::cf {

class Error : public Object {
public:
    Error(CFStringRef domain, CFIndex code, CFDictionaryRef user_info);
    ~Error() override;
    static CFTypeID StaticTypeID();

    // Stores a new error with DESCRIPTION in *OUT when OUT is given.
    static void Report(CFErrorRef* out, CFIndex code, const std::string& description);

    CFStringRef Domain() const { return domain_; }
    CFIndex Code() const { return code_; }
    CFDictionaryRef UserInfo() const { return user_info_; }

private:
    CFStringRef domain_;
    CFIndex code_;
    CFDictionaryRef user_info_;
};

}  // namespace tovra::cf
