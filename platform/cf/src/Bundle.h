// CFBundle: a folder and the Info.plist dictionary read from its Contents.
#pragma once

#include <CoreFoundation/CFBundle.h>
#include <tovra/cf/Object.h>

namespace tovra::cf {

class Bundle : public Object {
public:
    Bundle(CFURLRef url, CFDictionaryRef info);
    ~Bundle() override;
    static CFTypeID StaticTypeID();

    CFURLRef Url() const { return url_; }
    CFDictionaryRef Info() const { return info_; }

private:
    CFURLRef url_;
    CFDictionaryRef info_;
};

}  // namespace tovra::cf
