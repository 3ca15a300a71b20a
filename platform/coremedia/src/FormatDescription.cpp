/*
 * Implements the reference-counted video format description and the C calls over it.
 * CMVideoFormatDescriptionCreate checks its arguments, builds a FormatDescription that keeps its
 * own immutable copy of the extensions, and hands back its reference. The getters map that
 * reference back to the object and return zero or null when they get none. Equality looks at media
 * type, subtype, dimensions and extensions, and hashing at subtype and dimensions only, so CFEqual
 * on two descriptions compares contents rather than identity.
 */
#include "FormatDescription.h"

namespace tovra::cm {

// CFDictionaryCreateCopy makes an immutable copy, so later changes to the caller's dictionary do
// not reach this description; the destructor releases it.
FormatDescription::FormatDescription(CMMediaType media, FourCharCode subtype,
                                     CMVideoDimensions size, CFDictionaryRef extensions)
    : Object(StaticTypeID()),
      media_(media),
      subtype_(subtype),
      size_(size),
      extensions_(extensions ? CFDictionaryCreateCopy(nullptr, extensions) : nullptr) {}

FormatDescription::~FormatDescription() {
    if (extensions_ != nullptr) CFRelease(extensions_);
}

CFTypeID FormatDescription::StaticTypeID() {
    static const CFTypeID id = cf::RegisterType("CMFormatDescription");
    return id;
}

bool FormatDescription::Equals(const Object& other) const {
    auto& that = static_cast<const FormatDescription&>(other);
    // Both null or the same dictionary counts as equal; one null and one not is unequal; otherwise
    // the contents are compared.
    bool same_extensions =
        extensions_ == that.extensions_ || (extensions_ != nullptr && that.extensions_ != nullptr &&
                                            CFEqual(extensions_, that.extensions_));
    return media_ == that.media_ && subtype_ == that.subtype_ && size_.width == that.size_.width &&
           size_.height == that.size_.height && same_extensions;
}

CFHashCode FormatDescription::Hash() const {
    // Uses only fields that Equals also compares, so equal descriptions hash alike. Example: width
    // 2 and height 3 give (subtype << 32) ^ 0x20000 ^ 3.
    return (CFHashCode{subtype_} << 32) ^ (CFHashCode(uint32_t(size_.width)) << 16) ^
           CFHashCode(uint32_t(size_.height));
}

}  // namespace tovra::cm

using tovra::cm::FormatDescription;

namespace {

const FormatDescription* DescriptionOf(CMFormatDescriptionRef desc) {
    return tovra::cf::As<FormatDescription>(desc);
}

}  // namespace

extern "C" {

const CFStringRef kCMFormatDescriptionExtension_FormatName = CFSTR("FormatName");

CFTypeID CMFormatDescriptionGetTypeID() {
    return FormatDescription::StaticTypeID();
}

OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef, CMVideoCodecType codec_type, int32_t width,
                                        int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* out) {
    if (out == nullptr) return kCMFormatDescriptionError_InvalidParameter;
    // A non-dictionary extensions object is rejected; width and height are not checked.
    if (extensions != nullptr && CFGetTypeID(extensions) != CFDictionaryGetTypeID())
        return kCMFormatDescriptionError_InvalidParameter;
    auto* desc = new FormatDescription(kCMMediaType_Video, codec_type, {width, height}, extensions);
    *out = static_cast<CMVideoFormatDescriptionRef>(desc->Ref());
    return noErr;
}

CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef desc) {
    auto* object = DescriptionOf(desc);
    return object == nullptr ? 0 : object->Media();
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc) {
    auto* object = DescriptionOf(desc);
    return object == nullptr ? 0 : object->Subtype();
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef desc) {
    auto* object = DescriptionOf(desc);
    return object == nullptr ? CMVideoDimensions{0, 0} : object->Size();
}

CFDictionaryRef CMFormatDescriptionGetExtensions(CMFormatDescriptionRef desc) {
    auto* object = DescriptionOf(desc);
    return object == nullptr ? nullptr : object->Extensions();
}

CFPropertyListRef CMFormatDescriptionGetExtension(CMFormatDescriptionRef desc, CFStringRef key) {
    CFDictionaryRef extensions = CMFormatDescriptionGetExtensions(desc);
    // Returned without a retain; the value stays owned by the description's dictionary.
    return extensions == nullptr ? nullptr : CFDictionaryGetValue(extensions, key);
}

Boolean CMFormatDescriptionEqual(CMFormatDescriptionRef a, CMFormatDescriptionRef b) {
    // Two null references give false, not true.
    return a != nullptr && b != nullptr && CFEqual(a, b);
}
}
