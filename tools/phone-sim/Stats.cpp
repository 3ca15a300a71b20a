/*
 * Counters are atomics that callers update without the lock. Sample lists, size requests and
 * button states sit behind mutex_. SummaryJson copies and sorts the samples under that lock and
 * writes the fields in a fixed order as one JSON object. Counters are loaded one by one, so they
 * are not a single snapshot.
 */
#include "Stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace phonesim {
namespace {

// Nearest-rank percentile of sorted samples; 0 without samples.
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // For example, with 10 samples, p=99 gives rank ceil(9.9)=10, the largest, and p=50 gives rank
    // 5. The clamp keeps p=0 at the smallest.
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * sorted.size()));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

std::string Number(double v) {
    char text[32];
    // Three decimals are enough for millisecond values; 32 bytes hold any double printed this way.
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

}  // namespace

void Stats::AddRoundTrip(double ms) {
    std::lock_guard lock(mutex_);
    roundTrips_.push_back(ms);
}

void Stats::AddEncodeTime(double ms) {
    std::lock_guard lock(mutex_);
    encodeTimes_.push_back(ms);
}

void Stats::AddSizeRequest(int width, int height) {
    std::lock_guard lock(mutex_);
    sizes_.push_back(std::to_string(width) + "x" + std::to_string(height));
}

void Stats::SetButtons(std::vector<std::pair<int32_t, int32_t>> states, bool frontCamera) {
    std::lock_guard lock(mutex_);
    buttons_ = std::move(states);
    frontCamera_ = frontCamera;
}

std::string Stats::SummaryJson() const {
    std::lock_guard lock(mutex_);
    // Copies are sorted, so the stored samples keep their arrival order.
    std::vector<double> sorted = roundTrips_;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> encode = encodeTimes_;
    std::sort(encode.begin(), encode.end());
    std::string j = "{";
    auto field = [&j](const char* key, const std::string& value) {
        // A comma goes before every field except the first, since j holds only the opening brace
        // until then.
        if (j.size() > 1) j += ",";
        j += "\"";
        j += key;
        j += "\":" + value;
    };
    auto count = [&field](const char* key, const std::atomic<uint64_t>& v) {
        field(key, std::to_string(v.load()));
    };
    count("frames", framesSent);
    count("key_frames", keyFrames);
    count("video_bytes", videoBytes);
    count("audio_packets", audioPackets);
    count("acks", acks);
    count("acks_matched", acksMatched);
    field("rtt_p50_ms", Number(Percentile(sorted, 50)));
    field("rtt_p99_ms", Number(Percentile(sorted, 99)));
    field("rtt_max_ms", Number(sorted.empty() ? 0 : sorted.back()));
    field("encode_p50_ms", Number(Percentile(encode, 50)));
    field("encode_p99_ms", Number(Percentile(encode, 99)));
    std::string sizes = "[";
    for (size_t i = 0; i < sizes_.size(); ++i)
        sizes += (i ? ",\"" : "\"") + sizes_[i] + "\"";
    field("sizes", sizes + "]");
    count("connections", connections);
    count("buttons", buttonsReceived);
    count("button_reports", buttonReports);
    std::string states = "{";
    for (size_t i = 0; i < buttons_.size(); ++i)
        states += (i ? ",\"" : "\"") + std::to_string(buttons_[i].first) +
                  "\":" + std::to_string(buttons_[i].second);
    field("button_states", states + "}");
    // front_camera is written as a bare JSON boolean, not a string.
    field("front_camera", frontCamera_ ? "true" : "false");
    count("hmd_queries", hmdQueries);
    count("hmd_starts", hmdStarts);
    count("ignored_messages", messagesIgnored);
    count("encoder_errors", encoderErrors);
    count("announcements", announcements);
    return j + "}";
}

}  // namespace phonesim
