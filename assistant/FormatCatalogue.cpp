/*
 * Builds the camera stream's offer by scanning the segment's format table for YUYV entries that
 * match one of four known sizes. Each match is registered as a kCodecYUVS format at 30 frames a
 * second. The rate maps, keyed by frame type and then rate, answer every later lookup.
 */
#include "FormatCatalogue.h"

#include <tuple>

#include "MediaTime.h"
#include "shared/CSharedMem.h"

namespace CMIO::DPA::Sample::Server {

namespace {

struct KnownSize {
    int32_t width, height;
    FrameType type;
};

// Each accepted size maps to a fixed frame type; a YUYV entry of any other size is skipped.
constexpr KnownSize kKnownSizes[] = {
    {640, 480, 0}, {1280, 720, 4}, {1920, 1080, 5}, {3840, 2160, 6}};

// Caps the scan, so a table without a terminating entry still stops after 100 entries.
constexpr uint32_t kMaxTableEntries = 100;

}  // namespace

bool FormatCatalogue::FormatOrder::operator()(const FrameFormat& a, const FrameFormat& b) const {
    // Frame type is not part of the order, so a second format with the same codec and size is
    // dropped by the set even if its type differs.
    return std::tie(a.codecType, a.width, a.height) < std::tie(b.codecType, b.width, b.height);
}

void FormatCatalogue::Build(const CSharedMem& segment) {
    for (unsigned i = 0; i < kMaxTableEntries; ++i) {
        const CamSharedMem::VideoFormat* entry = segment.GetVideoFormat(i);
        // A null entry ends the table; an unattached segment yields none, so nothing is offered.
        if (!entry) break;
        if (entry->pixelFormat != CamSharedMem::kPixelYUYV) continue;
        for (const KnownSize& k : kKnownSizes)
            if (entry->width == k.width && entry->height == k.height)
                Add(k.type, uint32_t(k.width), uint32_t(k.height));
    }
}

void FormatCatalogue::Add(FrameType type, uint32_t width, uint32_t height) {
    mFormats.insert({type, kCodecYUVS, width, height});
    // CMTimeMake(1000, 30000) is 1/30 s. A repeated Add for the same type keeps the first
    // duration, because emplace does not overwrite.
    mRates[type].emplace(30.0, ToRecord(CMTimeMake(1000, 30000)));
}

std::vector<FrameFormat> FormatCatalogue::Formats() const {
    return {mFormats.begin(), mFormats.end()};
}

std::vector<double> FormatCatalogue::Rates(FrameType type) const {
    std::vector<double> out;
    auto it = mRates.find(type);
    if (it != mRates.end())
        for (const auto& [rate, duration] : it->second)
            out.push_back(rate);
    return out;
}

bool FormatCatalogue::OffersRate(FrameType type, double rate) const {
    return Duration(type, rate).has_value();
}

std::optional<double> FormatCatalogue::HighestRate(FrameType type) const {
    auto it = mRates.find(type);
    if (it == mRates.end() || it->second.empty()) return std::nullopt;
    // Rate keys are ascending, so the last one is the highest.
    return it->second.rbegin()->first;
}

std::optional<TimeRecord> FormatCatalogue::Duration(FrameType type, double rate) const {
    auto it = mRates.find(type);
    if (it == mRates.end()) return std::nullopt;
    // Rates must match exactly as doubles: 30.0 is found, but 29.97 is not.
    auto r = it->second.find(rate);
    if (r == it->second.end()) return std::nullopt;
    return r->second;
}

}  // namespace CMIO::DPA::Sample::Server
