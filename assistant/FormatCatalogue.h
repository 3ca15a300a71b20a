// The formats and frame rates the camera stream offers, built once from the segment's format
// table: YUYV entries of the four known sizes, each at 30 frames a second.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "protocol/dpa/MessageSet.h"

class CSharedMem;

namespace CMIO::DPA::Sample::Server {

class FormatCatalogue {
public:
    // Reads the table of an attached segment; an unattached one offers nothing.
    void Build(const CSharedMem& segment);
    void Add(FrameType type, uint32_t width, uint32_t height);

    // In codec, width, height order.
    std::vector<FrameFormat> Formats() const;
    // Ascending; empty when the frame type is not offered.
    std::vector<double> Rates(FrameType type) const;
    bool Offers(FrameType type) const { return mRates.count(type) != 0; }
    bool OffersRate(FrameType type, double rate) const;
    std::optional<double> HighestRate(FrameType type) const;
    // The frame duration of (type, rate); nothing when not offered.
    std::optional<TimeRecord> Duration(FrameType type, double rate) const;

private:
    struct FormatOrder {
        bool operator()(const FrameFormat& a, const FrameFormat& b) const;
    };
    std::set<FrameFormat, FormatOrder> mFormats;
    std::map<FrameType, std::map<double, TimeRecord>> mRates;
};

}  // namespace CMIO::DPA::Sample::Server
