/*
 * Accumulates per-buffer facts for the summary and the progress lines. Add counts each buffer by
 * size, tracks sequence-number and presentation-time continuity, ORs discontinuity flags, collects
 * host-time-to-dequeue latency and reads the frame stamp drawn into yuvs pictures. Json reports
 * the whole run; ProgressJson reports only what arrived since its mark and then advances the mark.
 * Latencies are given as 50th and 99th percentiles.
 */
#include "FrameStats.h"

#include "Json.h"

#include "tools/phone-sim/FrameStamp.h"

#include <algorithm>
#include <cmath>

namespace camclient {
namespace {

// Nearest rank on a sorted copy: with 5 values and fraction 0.99 the index is round(0.99 × 4) =
// round(3.96) = 4, the largest; with 0.5 it is 2, the median. Empty input gives NaN, which
// JsonObject::Number writes as null.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::optional<uint64_t> HostTime(CMSampleBufferRef buffer) {
    auto number = static_cast<CFNumberRef>(
        CMGetAttachment(buffer, kCMIOSampleBufferAttachmentKey_HostTime, nullptr));
    uint64_t host = 0;
    // A missing attachment, a value that is not a number, or a failed conversion all mean the
    // buffer has no host time.
    if (number == nullptr || CFGetTypeID(number) != CFNumberGetTypeID() ||
        !CFNumberGetValue(number, kCFNumberSInt64Type, &host))
        return std::nullopt;
    return host;
}

}  // namespace

void FrameStats::Add(CMSampleBufferRef buffer, uint64_t dequeue_ns) {
    ++frames_;
    CMVideoDimensions size =
        CMVideoFormatDescriptionGetDimensions(CMSampleBufferGetFormatDescription(buffer));
    ++sizes_[std::to_string(size.width) + "x" + std::to_string(size.height)];
    uint64_t sequence = CMIOSampleBufferGetSequenceNumber(buffer);
    // The first buffer never counts as a gap; every step other than +1 does, including a repeat or
    // a step backwards.
    if (last_sequence_ && sequence != *last_sequence_ + 1) ++sequence_gaps_;
    if (!first_sequence_) first_sequence_ = sequence;
    last_sequence_ = sequence;
    UInt32 flags = CMIOSampleBufferGetDiscontinuityFlags(buffer);
    flags_seen_ |= flags;
    if (flags != 0) ++buffers_with_flags_;
    if (auto host = HostTime(buffer)) {
        ++with_host_time_;
        // A host time later than dequeue still counts in with_host_time but adds no latency
        // sample, so the unsigned subtraction cannot wrap.
        if (dequeue_ns >= *host) latency_ms_.push_back(double(dequeue_ns - *host) / 1e6);
    }
    AddTiming(buffer);
    AddStamp(buffer, dequeue_ns);
}

void FrameStats::AddTiming(CMSampleBufferRef buffer) {
    CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
    CMTime duration = CMSampleBufferGetDuration(buffer);
    // Continuity is judged against the previous buffer's pts plus its duration; after a
    // non-numeric pts or duration the next buffer is not compared at all.
    if (expected_pts_) {
        if (CMTimeCompare(pts, *expected_pts_) == 0)
            ++pts_continuous_;
        else
            ++pts_breaks_;
    }
    if (CMTIME_IS_NUMERIC(pts) && CMTIME_IS_NUMERIC(duration))
        expected_pts_ = CMTimeAdd(pts, duration);
    else
        expected_pts_.reset();
}

void FrameStats::AddStamp(CMSampleBufferRef buffer, uint64_t dequeue_ns) {
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(buffer);
    if (CMFormatDescriptionGetMediaSubType(format) != kCMPixelFormat_422YpCbCr8_yuvs) return;
    CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format);
    char* data = nullptr;
    size_t length = 0;
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(buffer);
    // The block must hold at least width × height × 2 bytes, the whole yuvs picture, before the
    // stamp is read from it.
    if (CMBlockBufferGetDataPointer(block, 0, nullptr, &length, &data) != noErr ||
        length < size_t(size.width) * size.height * 2)
        return;
    // The row stride passed is width × 2, so the picture is taken as tightly packed.
    auto stamp = framestamp::ReadYuyv(reinterpret_cast<const uint8_t*>(data), size.width * 2,
                                      size.width, size.height);
    if (!stamp) return;
    ++stamped_;
    if (!first_stamp_) first_stamp_ = *stamp;
    if (clock_stamps_) {
        // Host time is CLOCK_MONOTONIC, the clock the phone stamps from.
        last_stamp_ = *stamp;
        stamp_offsets_ms_.push_back(
            double(framestamp::ClockAge(*stamp, framestamp::ClockMs(dequeue_ns))));
        return;
    }
    if (last_stamp_ && *stamp != *last_stamp_ + 1) ++stamp_gaps_;
    last_stamp_ = *stamp;
    // The phone stamps frame n at about n/30 s after its start: the spread of dequeue time minus
    // that nominal time is the latency above the fastest frame.
    stamp_offsets_ms_.push_back(double(dequeue_ns) / 1e6 - double(*stamp) * 1000.0 / 30.0);
}

void FrameStats::AddStampLatencies(JsonObject& out, size_t from) const {
    if (stamp_offsets_ms_.size() <= from) return;
    // The best offset is taken over the whole run even when only entries from FROM on are
    // reported, so progress lines and the summary share one baseline.
    double best = *std::min_element(stamp_offsets_ms_.begin(), stamp_offsets_ms_.end());
    std::vector<double> recent(stamp_offsets_ms_.begin() + long(from), stamp_offsets_ms_.end());
    std::vector<double> above;
    for (double offset : recent)
        above.push_back(offset - best);
    out.Number("stamp_latency_above_best_p50_ms", Percentile(above, 0.5))
        .Number("stamp_latency_above_best_p99_ms", Percentile(above, 0.99));
    // Only with clock stamps are the raw offsets a real phone-to-program latency; otherwise their
    // base is arbitrary.
    if (clock_stamps_)
        out.Number("phone_to_program_latency_p50_ms", Percentile(recent, 0.5))
            .Number("phone_to_program_latency_p99_ms", Percentile(recent, 0.99));
}

std::string FrameStats::Json(double elapsed_seconds) const {
    std::vector<std::string> sizes;
    for (auto& [size, count] : sizes_)
        sizes.push_back(JsonObject().Text("size", size).Integer("frames", count).Str());
    JsonObject out;
    out.Integer("frames", frames_)
        .Number("seconds", elapsed_seconds)
        .Number("fps", elapsed_seconds > 0 ? double(frames_) / elapsed_seconds : 0)
        .Raw("sizes", JsonArray(sizes))
        .Raw("first_sequence", first_sequence_ ? std::to_string(*first_sequence_) : "null")
        .Raw("last_sequence", last_sequence_ ? std::to_string(*last_sequence_) : "null")
        .Integer("sequence_gaps", sequence_gaps_)
        .Integer("pts_continuous", pts_continuous_)
        .Integer("pts_breaks", pts_breaks_)
        .Integer("discontinuity_flags", flags_seen_)
        .Integer("buffers_with_flags", buffers_with_flags_)
        .Integer("with_host_time", with_host_time_)
        .Number("latency_p50_ms", Percentile(latency_ms_, 0.5))
        .Number("latency_p99_ms", Percentile(latency_ms_, 0.99))
        .Integer("stamped", stamped_)
        .Raw("first_stamp", first_stamp_ ? std::to_string(*first_stamp_) : "null")
        .Raw("last_stamp", last_stamp_ ? std::to_string(*last_stamp_) : "null")
        .Integer("stamp_gaps", stamp_gaps_);
    AddStampLatencies(out, 0);
    return out.Str();
}

std::string FrameStats::ProgressJson(ProgressMark& mark, uint64_t now_ns) const {
    JsonObject out;
    // An unset mark, or a clock that has not moved, gives 0 seconds and so an fps of 0.
    double seconds = mark.ns && now_ns > mark.ns ? double(now_ns - mark.ns) / 1e9 : 0;
    out.Integer("frames", frames_)
        .Number("fps", seconds > 0 ? double(frames_ - mark.frames) / seconds : 0);
    AddStampLatencies(out, mark.stamps);
    // Advances the mark so the next progress line covers only what comes after this one.
    mark = {frames_, stamp_offsets_ms_.size(), now_ns};
    return JsonObject().Raw("progress", out.Str()).Str();
}

}  // namespace camclient
