// CMFormatDescription for video: codec, dimensions and an immutable extensions dictionary.
#pragma once

#include <CoreMedia/CMFormatDescription.h>
#include <tovra/cf/Object.h>

namespace tovra::cm {

// Every field is set in the constructor and none has a setter, so a description is read-only once
// made and can be shared.
class FormatDescription : public cf::Object {
public:
    FormatDescription(CMMediaType media, FourCharCode subtype, CMVideoDimensions size,
                      CFDictionaryRef extensions);
    ~FormatDescription() override;
    static CFTypeID StaticTypeID();

    CMMediaType Media() const { return media_; }
    FourCharCode Subtype() const { return subtype_; }
    CMVideoDimensions Size() const { return size_; }
    // Not retained for the caller: the pointer is valid while the description lives, and is null
    // when it was created without extensions.
    CFDictionaryRef Extensions() const { return extensions_; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    const CMMediaType media_;
    const FourCharCode subtype_;
    const CMVideoDimensions size_;
    CFDictionaryRef extensions_;  // owned copy, may be null
};

}  // namespace tovra::cm
