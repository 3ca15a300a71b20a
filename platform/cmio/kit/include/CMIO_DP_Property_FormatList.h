// The formats of a stream ('pfta'), the current one ('pft '), and, when enabled, the frame rates
// of each format ('nfr#') and the current rate ('nfrt'). A program's choice is first passed to
// the stream's TellHardwareToSet... calls and becomes current only when they succeed.
#pragma once

#include <CMIO_DP_Property_Base.h>

namespace CMIO::DP {

class Stream;

namespace Property {

class FormatList : public Base {
public:
    explicit FormatList(Stream& stream);
    ~FormatList() override;

    void SetFrameRatePropertiesEnabled(bool enabled) { frame_rates_enabled_ = enabled; }
    void AddFormat(CMFormatDescriptionRef format);
    void RemoveAllFormats();
    UInt32 GetNumberFormats() const { return static_cast<UInt32>(formats_.size()); }
    CMFormatDescriptionRef GetFormatByIndex(UInt32 index) const;
    void SetFrameRates(CMFormatDescriptionRef format, const std::vector<Float64>& rates);
    std::vector<Float64> GetFrameRates(CMFormatDescriptionRef format) const;
    CMFormatDescriptionRef GetCurrentFormat() const;
    // TELL_HARDWARE false: only the list changes (the device already has this format).
    void SetCurrentFormat(CMFormatDescriptionRef format, bool tell_hardware);
    Float64 GetCurrentFrameRate() const { return current_rate_; }
    void SetCurrentFrameRate(Float64 rate, bool tell_hardware);
    // The addresses to notify when the current format changes.
    std::vector<CMIOObjectPropertyAddress> GetFormatChangeAddresses() const;

    std::vector<CMIOObjectPropertySelector> GetSelectors() const override;
    bool IsActive(const CMIOObjectPropertyAddress& address) const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress& address) const override;
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress&, UInt32 qualifier_size,
                               const void* qualifier) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress&, UInt32 qualifier_size,
                         const void* qualifier, UInt32 data_size, UInt32& data_used,
                         void* data) const override;
    void SetPropertyData(const CMIOObjectPropertyAddress&, UInt32, const void*, UInt32 data_size,
                         const void* data) override;

private:
    struct Entry {
        CMFormatDescriptionRef format;
        std::vector<Float64> rates;
    };
    long IndexOf(CMFormatDescriptionRef format) const;
    std::vector<Float64> RatesForQualifier(UInt32 qualifier_size, const void* qualifier) const;

    Stream& stream_;
    std::vector<Entry> formats_;
    long current_ = -1;
    Float64 current_rate_ = 0;
    bool frame_rates_enabled_ = false;
};

}  // namespace Property
}  // namespace CMIO::DP
