/*
 * Queries CoreMediaIO objects for the client: device and input-stream ids, string, integer and
 * frame-rate properties, and the format list of a stream, where each format carries its subtype,
 * dimensions and supported rates. Formats retains every description it lists and releases them
 * when it is destroyed, so a Format's description is valid only while its holder lives. ChooseSize
 * relies on this when it sets a description taken from a live Formats. Failed queries give empty
 * results or the caller's fallback rather than errors.
 */
#include "Camera.h"

#include <CoreMediaIO/TovraHostQueries.h>

namespace camclient {
namespace {

using tovra::cmio::GlobalAddress;
using tovra::cmio::GlobalValue;
using tovra::cmio::ObjectIds;

// Converts to UTF-8 in a fixed 512-byte buffer; a null string, or one whose text does not fit,
// yields an empty string rather than a truncated one.
std::string TextOf(CFStringRef string) {
    char buffer[512];
    if (string == nullptr ||
        !CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8))
        return {};
    return buffer;
}

std::vector<double> Rates(CMIOStreamID stream, CMFormatDescriptionRef format) {
    auto address = GlobalAddress(kCMIOStreamPropertyFrameRates);
    UInt32 size = 0;
    // The rate list is a qualified property: the format description is passed as the qualifier, so
    // both the size and the data asked for are that format's rates.
    if (CMIOObjectGetPropertyDataSize(stream, &address, sizeof format, &format, &size) != noErr)
        return {};
    std::vector<double> rates(size / sizeof(double));
    UInt32 used = 0;
    if (rates.empty() || CMIOObjectGetPropertyData(stream, &address, sizeof format, &format, size,
                                                   &used, rates.data()) != noErr)
        return {};
    // Shrinks the vector to what the call actually wrote, which may be less than the size reported
    // before.
    rates.resize(used / sizeof(double));
    return rates;
}

}  // namespace

Formats::Formats(CMIOStreamID stream) {
    CFArrayRef array = nullptr;
    if (!GlobalValue(stream, kCMIOStreamPropertyFormatDescriptions, array) || array == nullptr)
        return;
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
        // Retained so the description outlives the array released below; the destructor balances
        // this reference.
        auto description =
            static_cast<CMFormatDescriptionRef>(CFRetain(CFArrayGetValueAtIndex(array, i)));
        CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(description);
        formats_.push_back(Format{description, CMFormatDescriptionGetMediaSubType(description),
                                  size.width, size.height, Rates(stream, description)});
    }
    CFRelease(array);
}

Formats::~Formats() {
    for (auto& format : formats_)
        CFRelease(format.description);
}

std::vector<CMIOObjectID> Devices() {
    return ObjectIds(kCMIOObjectSystemObject, GlobalAddress(kCMIOHardwarePropertyDevices));
}

std::vector<CMIOObjectID> InputStreams(CMIODeviceID device) {
    return ObjectIds(device, {kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput,
                              kCMIOObjectPropertyElementMain});
}

std::string StringProperty(CMIOObjectID object, CMIOObjectPropertySelector selector) {
    CFStringRef string = nullptr;
    // The string returned by the property is owned here and is released once its text is copied.
    if (!GlobalValue(object, selector, string)) return {};
    std::string text = TextOf(string);
    CFRelease(string);
    return text;
}

UInt32 UInt32Property(CMIOObjectID object, CMIOObjectPropertySelector selector, UInt32 fallback) {
    UInt32 value = 0;
    return GlobalValue(object, selector, value) ? value : fallback;
}

Float64 CurrentFrameRate(CMIOStreamID stream) {
    Float64 rate = 0;
    return GlobalValue(stream, kCMIOStreamPropertyFrameRate, rate) ? rate : 0;
}

std::string FourCCText(FourCharCode code) {
    std::string text;
    // Reads the high byte first: 0x79757673 gives "yuvs". Bytes outside printable ASCII become
    // '?'.
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// Takes the first format whose width and height match exactly; codec and rates play no part in the
// choice.
bool ChooseSize(CMIOStreamID stream, int width, int height, std::string& why) {
    Formats formats(stream);
    for (auto& format : formats.List()) {
        if (format.width != width || format.height != height) continue;
        auto address = GlobalAddress(kCMIOStreamPropertyFormatDescription);
        // Passes the description reference itself as the property data; the Formats holder keeps
        // it alive until this call returns.
        OSStatus status = CMIOObjectSetPropertyData(stream, &address, 0, nullptr,
                                                    sizeof format.description, &format.description);
        if (status == noErr) return true;
        why = "the stream refused the format (status " + std::to_string(status) + ")";
        return false;
    }
    why = "the stream has no " + std::to_string(width) + "x" + std::to_string(height) + " format";
    return false;
}

}  // namespace camclient
