/*
 * Implements CFError as an object holding a retained domain string, an integer code and a retained
 * user-info dictionary, all released when the object is destroyed. Report is the internal
 * shortcut: it wraps a description string into a one-entry dictionary under kCFErrorDescriptionKey
 * and creates a Cocoa-domain error in the caller's out parameter. CFErrorCopyDescription reads
 * that same key back and falls back to a fixed sentence when the key is absent.
 */
#include "Error.h"

#include "String.h"

namespace tovra::cf {

Error::Error(CFStringRef domain, CFIndex code, CFDictionaryRef user_info)
    : Object(StaticTypeID()),
      domain_(static_cast<CFStringRef>(CFRetain(domain))),
      code_(code),
      user_info_(static_cast<CFDictionaryRef>(CFRetain(user_info))) {}

Error::~Error() {
    CFRelease(domain_);
    CFRelease(user_info_);
}

CFTypeID Error::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFError");
    return id;
}

// A null out makes this return before anything is allocated, so callers can pass null to ignore
// errors.
void Error::Report(CFErrorRef* out, CFIndex code, const std::string& description) {
    if (out == nullptr) return;
    Holder<CFStringRef> text(String::Create(description));
    const void* keys[] = {kCFErrorDescriptionKey};
    const void* values[] = {text.get()};
    // The error constructor takes its own retain of this dictionary, so info's reference is not
    // the one that keeps it alive.
    Holder<CFDictionaryRef> info(CFDictionaryCreate(nullptr, keys, values, 1,
                                                    &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks));
    *out = CFErrorCreate(nullptr, kCFErrorDomainCocoa, code, info.get());
}

}  // namespace tovra::cf

using tovra::cf::As;
using tovra::cf::Error;

extern "C" {

const CFStringRef kCFErrorDomainCocoa = CFSTR("NSCocoaErrorDomain");
const CFStringRef kCFErrorDescriptionKey = CFSTR("NSDescription");

CFTypeID CFErrorGetTypeID() {
    return Error::StaticTypeID();
}

// A null domain is refused and yields no error.
CFErrorRef CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code,
                         CFDictionaryRef user_info) {
    if (domain == nullptr) return nullptr;
    return static_cast<CFErrorRef>(const_cast<void*>((new Error(domain, code, user_info))->Ref()));
}

CFStringRef CFErrorGetDomain(CFErrorRef error) {
    auto* object = As<Error>(error);
    return object == nullptr ? nullptr : object->Domain();
}

CFIndex CFErrorGetCode(CFErrorRef error) {
    auto* object = As<Error>(error);
    return object == nullptr ? 0 : object->Code();
}

// The description stored by Report is retained before it is returned.
CFStringRef CFErrorCopyDescription(CFErrorRef error) {
    auto* object = As<Error>(error);
    if (object == nullptr) return nullptr;
    auto description = CFDictionaryGetValue(object->UserInfo(), kCFErrorDescriptionKey);
    if (description != nullptr) return static_cast<CFStringRef>(CFRetain(description));
    return CFSTR("The operation could not be completed.");
}
}
