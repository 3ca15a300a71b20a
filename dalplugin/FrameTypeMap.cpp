/*
 * Builds the frame-type-to-description map from the assistant's format records. Each description
 * is named for its codec and carries shared colour and field extensions. Lookups work both ways:
 * from type to entry or description, and from description back to type.
 */
#include "FrameTypeMap.h"

#include <CoreMediaIO/CMIOHardwareObject.h>
#include <CoreVideo/CVImageBuffer.h>

#include "PlugInStatus.h"

namespace CMIO::DP::Sample {

namespace {

using tovra::cf::Holder;

// Only these four codecs have a name; null makes Build refuse the record, so PictureBytes sees no
// other codec.
const char* FormatName(uint32_t codecType) {
    switch (codecType) {
        case kCMPixelFormat_32ARGB:
            return "Component Video - CCIR-601 RGB";
        case kCMPixelFormat_422YpCbCr8:
            return "Component Video - CCIR-601 uyvy";
        case kCMPixelFormat_422YpCbCr10:
            return "Component Video - CCIR-601 v210";
        case kCMPixelFormat_422YpCbCr8_yuvs:
            return "Y'CbCr 4:2:2 - uyvy";
        default:
            return nullptr;
    }
}

Holder<CFMutableDictionaryRef> BaseExtensions() {
    Holder<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    // Every description gets one field per frame, SMPTE-C primaries, the 709 transfer function and
    // the 601 matrix.
    const int32_t fieldCount = 1;
    Holder<CFNumberRef> fields(CFNumberCreate(nullptr, kCFNumberSInt32Type, &fieldCount));
    CFDictionarySetValue(d.get(), CFSTR("com.apple.cmio.format_extension.video.only_has_i_frames"),
                         kCFBooleanTrue);
    CFDictionarySetValue(d.get(), kCVImageBufferFieldCountKey, fields.get());
    CFDictionarySetValue(d.get(), kCVImageBufferColorPrimariesKey,
                         kCVImageBufferColorPrimaries_SMPTE_C);
    CFDictionarySetValue(d.get(), kCVImageBufferTransferFunctionKey,
                         kCVImageBufferTransferFunction_ITU_R_709_2);
    CFDictionarySetValue(d.get(), kCVImageBufferYCbCrMatrixKey,
                         kCVImageBufferYCbCrMatrix_ITU_R_601_4);
    return d;
}

// Gives the bytes of one picture. v210 rows are padded to whole groups of 48 pixels in 128 bytes:
// width 1280 gives (1280+47)/48 = 27 groups, which is 3456 bytes a row.
uint64_t PictureBytes(const FrameFormat& f) {
    const uint64_t w = f.width, h = f.height;
    switch (f.codecType) {
        case kCMPixelFormat_32ARGB:
            return w * h * 4;
        case kCMPixelFormat_422YpCbCr10:
            return (w + 47) / 48 * 128 * h;
        default:
            // The two 8-bit 4:2:2 codecs use 2 bytes per pixel; for example, 640x480 gives
            // 614,400.
            return w * h * 2;
    }
}

// A frame type of unknown size yields width 0, which never matches.
bool SizeMatchesType(const FrameFormat& f) {
    const DPA::Sample::FrameSize size = DPA::Sample::FrameSizeOf(f.frameType);
    return size.width != 0 && size.width == f.width && size.height == f.height;
}

}  // namespace

void FrameTypeMap::Build(const std::vector<FrameFormat>& formats) {
    // The map is cleared first and filled from a local map only at the end, so a throw midway
    // leaves it empty.
    Clear();
    Holder<CFMutableDictionaryRef> extensions = BaseExtensions();
    std::map<FrameType, Entry> built;
    for (const FrameFormat& f : formats) {
        const char* name = FormatName(f.codecType);
        if (!name || !SizeMatchesType(f)) ThrowStatus(kCMIODeviceUnsupportedFormatError);
        Holder<CFStringRef> nameString(
            CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8));
        // The one extensions dictionary is reused; only its format name changes per record.
        CFDictionarySetValue(extensions.get(), kCMFormatDescriptionExtension_FormatName,
                             nameString.get());
        CMVideoFormatDescriptionRef description = nullptr;
        OSStatus status =
            CMVideoFormatDescriptionCreate(nullptr, f.codecType, int32_t(f.width),
                                           int32_t(f.height), extensions.get(), &description);
        ThrowIfError(status);
        // A repeated frame type replaces the earlier entry.
        built[f.frameType] = Entry{Holder<CMFormatDescriptionRef>(description), f, PictureBytes(f)};
    }
    mEntries = std::move(built);
}

const FrameTypeMap::Entry* FrameTypeMap::Find(FrameType type) const {
    auto it = mEntries.find(type);
    return it == mEntries.end() ? nullptr : &it->second;
}

CMFormatDescriptionRef FrameTypeMap::DescriptionOf(FrameType type) const {
    const Entry* e = Find(type);
    return e ? e->description.get() : nullptr;
}

bool FrameTypeMap::FrameTypeOf(CMFormatDescriptionRef description, FrameType& type) const {
    for (const auto& [t, e] : mEntries) {
        // Pointer identity is tried before CMFormatDescriptionEqual; entries are in frame-type
        // order, so the lowest matching type wins.
        if (e.description.get() == description ||
            CMFormatDescriptionEqual(e.description.get(), description)) {
            type = t;
            return true;
        }
    }
    return false;
}

}  // namespace CMIO::DP::Sample
