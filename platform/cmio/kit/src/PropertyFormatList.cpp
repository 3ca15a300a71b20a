/*
 * Keeps the formats a stream offers as retained description references, each with its own
 * frame-rate list, plus the index of the current format and the current rate. The stream's
 * property calls reach it for the format and rate selectors; the rate selectors exist only when
 * frame rates are enabled. Setting a format or rate checks it against the list, tells the stream's
 * hardware hooks, then updates the state and notifies listeners only when the value actually
 * changed. Formats are found by CFEqual, so an equal but separately created description matches a
 * stored one.
 */
#include <CMIO_DP_Property_FormatList.h>
#include <CMIO_DP_Stream.h>

#include <algorithm>
#include <cstring>

namespace CMIO::DP::Property {

FormatList::FormatList(Stream& stream) : Base(stream), stream_(stream) {}

// Releases every retained description, so formats must not be used after the list is gone.
FormatList::~FormatList() {
    RemoveAllFormats();
}

void FormatList::AddFormat(CMFormatDescriptionRef format) {
    ThrowIfNot(format != nullptr, kCMIOHardwareIllegalOperationError);
    // The list holds its own reference, dropped again in RemoveAllFormats.
    CFRetain(format);
    formats_.push_back(Entry{format, {}});
}

void FormatList::RemoveAllFormats() {
    for (auto& entry : formats_)
        CFRelease(entry.format);
    formats_.clear();
    // -1 means no current format; GetCurrentFormat then returns null.
    current_ = -1;
}

CMFormatDescriptionRef FormatList::GetFormatByIndex(UInt32 index) const {
    return index < formats_.size() ? formats_[index].format : nullptr;
}

// Returns the first equal entry's index, or -1 for a null or unknown format.
long FormatList::IndexOf(CMFormatDescriptionRef format) const {
    for (size_t i = 0; i < formats_.size(); ++i)
        if (format != nullptr && CFEqual(formats_[i].format, format)) return static_cast<long>(i);
    return -1;
}

void FormatList::SetFrameRates(CMFormatDescriptionRef format, const std::vector<Float64>& rates) {
    long index = IndexOf(format);
    ThrowIfNot(index >= 0, kCMIODeviceUnsupportedFormatError);
    formats_[static_cast<size_t>(index)].rates = rates;
}

// An unknown or null format gives an empty list, not an error.
std::vector<Float64> FormatList::GetFrameRates(CMFormatDescriptionRef format) const {
    long index = IndexOf(format);
    return index < 0 ? std::vector<Float64>{} : formats_[static_cast<size_t>(index)].rates;
}

CMFormatDescriptionRef FormatList::GetCurrentFormat() const {
    return current_ < 0 ? nullptr : formats_[static_cast<size_t>(current_)].format;
}

void FormatList::SetCurrentFormat(CMFormatDescriptionRef format, bool tell_hardware) {
    long index = IndexOf(format);
    ThrowIfNot(index >= 0, kCMIODeviceUnsupportedFormatError);
    // The hardware is told before current_ moves, so a throw from the hook leaves the old format
    // current.
    if (tell_hardware) stream_.TellHardwareToSetFormatDescription(format);
    current_ = index;
}

// With the hardware flag set, the rate must exactly equal one listed for the current format: with
// rates 15.0 and 30.0, 29.97 is refused. Without the flag any rate is stored.
void FormatList::SetCurrentFrameRate(Float64 rate, bool tell_hardware) {
    if (tell_hardware) {
        auto rates = GetFrameRates(GetCurrentFormat());
        ThrowIfNot(std::find(rates.begin(), rates.end(), rate) != rates.end(),
                   kCMIODeviceUnsupportedFormatError);
        stream_.TellHardwareToSetFrameRate(rate);
    }
    current_rate_ = rate;
}

// Every selector but the format list itself, so a format change also announces the rate properties
// when they exist.
std::vector<CMIOObjectPropertyAddress> FormatList::GetFormatChangeAddresses() const {
    std::vector<CMIOObjectPropertyAddress> out;
    for (auto selector : GetSelectors())
        if (selector != kCMIOStreamPropertyFormatDescriptions)
            out.push_back(
                {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain});
    return out;
}

// Two selectors, or four when frame rates are enabled.
std::vector<CMIOObjectPropertySelector> FormatList::GetSelectors() const {
    std::vector<CMIOObjectPropertySelector> selectors{kCMIOStreamPropertyFormatDescription,
                                                      kCMIOStreamPropertyFormatDescriptions};
    if (frame_rates_enabled_) {
        selectors.push_back(kCMIOStreamPropertyFrameRate);
        selectors.push_back(kCMIOStreamPropertyFrameRates);
    }
    return selectors;
}

bool FormatList::IsActive(const CMIOObjectPropertyAddress&) const {
    return true;
}

bool FormatList::IsPropertySettable(const CMIOObjectPropertyAddress& address) const {
    return address.mSelector == kCMIOStreamPropertyFormatDescription ||
           address.mSelector == kCMIOStreamPropertyFrameRate;
}

// No qualifier means the current format's rates; otherwise the qualifier must hold exactly one
// description reference, copied out with memcpy because the buffer may be unaligned.
std::vector<Float64> FormatList::RatesForQualifier(UInt32 qualifier_size,
                                                   const void* qualifier) const {
    if (qualifier_size == 0) return GetFrameRates(GetCurrentFormat());
    ThrowIfNot(qualifier_size == sizeof(CMFormatDescriptionRef) && qualifier != nullptr,
               kCMIOHardwareBadPropertySizeError);
    CMFormatDescriptionRef format;
    std::memcpy(&format, qualifier, sizeof format);
    return GetFrameRates(format);
}

UInt32 FormatList::GetPropertyDataSize(const CMIOObjectPropertyAddress& address,
                                       UInt32 qualifier_size, const void* qualifier) const {
    switch (address.mSelector) {
        case kCMIOStreamPropertyFormatDescription:
            return sizeof(CMFormatDescriptionRef);
        case kCMIOStreamPropertyFormatDescriptions:
            return sizeof(CFArrayRef);
        case kCMIOStreamPropertyFrameRate:
            return sizeof(Float64);
        default:
            // For example three rates give 24 bytes.
            return static_cast<UInt32>(RatesForQualifier(qualifier_size, qualifier).size() *
                                       sizeof(Float64));
    }
}

void FormatList::GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                                 const void* qualifier, UInt32 data_size, UInt32& data_used,
                                 void* data) const {
    switch (address.mSelector) {
        case kCMIOStreamPropertyFormatDescription: {
            ThrowIfNot(data_size >= sizeof(CMFormatDescriptionRef),
                       kCMIOHardwareBadPropertySizeError);
            CMFormatDescriptionRef current = GetCurrentFormat();
            ThrowIfNot(current != nullptr, kCMIOHardwareUnspecifiedError);
            *static_cast<CMFormatDescriptionRef*>(data) =
                static_cast<CMFormatDescriptionRef>(CFRetain(current));
            data_used = sizeof(CMFormatDescriptionRef);
            return;
        }
        case kCMIOStreamPropertyFormatDescriptions: {
            ThrowIfNot(data_size >= sizeof(CFArrayRef), kCMIOHardwareBadPropertySizeError);
            // A new array, owned by the caller; the CFType callbacks retain each format in it.
            CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
            for (auto& entry : formats_)
                CFArrayAppendValue(array, entry.format);
            *static_cast<CFArrayRef*>(data) = array;
            data_used = sizeof(CFArrayRef);
            return;
        }
        case kCMIOStreamPropertyFrameRate:
            ThrowIfNot(data_size >= sizeof(Float64), kCMIOHardwareBadPropertySizeError);
            *static_cast<Float64*>(data) = current_rate_;
            data_used = sizeof(Float64);
            return;
        default: {
            auto rates = RatesForQualifier(qualifier_size, qualifier);
            // Only whole rates that fit are copied: 20 bytes with three rates copies two and
            // reports 16.
            size_t count = std::min<size_t>(data_size / sizeof(Float64), rates.size());
            if (count > 0) std::memcpy(data, rates.data(), count * sizeof(Float64));
            data_used = static_cast<UInt32>(count * sizeof(Float64));
        }
    }
}

void FormatList::SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32, const void*,
                                 UInt32 data_size, const void* data) {
    if (address.mSelector == kCMIOStreamPropertyFormatDescription) {
        ThrowIfNot(data_size == sizeof(CMFormatDescriptionRef), kCMIOHardwareBadPropertySizeError);
        CMFormatDescriptionRef format;
        std::memcpy(&format, data, sizeof format);
        // Checked first so an unknown format never reaches the hardware hook.
        ThrowIfNot(IndexOf(format) >= 0, kCMIODeviceUnsupportedFormatError);
        // Compared before the update, since SetCurrentFormat moves current_.
        bool changed = IndexOf(format) != current_;
        SetCurrentFormat(format, true);
        if (changed) {
            auto addresses = GetFormatChangeAddresses();
            stream_.PropertiesChanged(static_cast<UInt32>(addresses.size()), addresses.data());
        }
        return;
    }
    // Every other settable selector here is the frame rate.
    ThrowIfNot(data_size == sizeof(Float64), kCMIOHardwareBadPropertySizeError);
    Float64 rate;
    std::memcpy(&rate, data, sizeof rate);
    bool changed = rate != current_rate_;
    SetCurrentFrameRate(rate, true);
    if (changed) Notify(kCMIOStreamPropertyFrameRate);
}

}  // namespace CMIO::DP::Property
