// What the client learns from the sample buffers it takes: counts, timing continuity, flags and
// latencies, summarised as JSON.
#pragma once

#include <CoreMediaIO/CoreMediaIO.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace camclient {

class JsonObject;

class FrameStats {
public:
    // Where the previous progress line ended.
    struct ProgressMark {
        long frames = 0;
        size_t stamps = 0;
        uint64_t ns = 0;
    };

    // CLOCK_STAMPS: the phone stamps its send time (framestamp::MonotonicMs), not frame numbers.
    explicit FrameStats(bool clock_stamps = false) : clock_stamps_(clock_stamps) {}

    // DEQUEUE_NS: host time (mach_absolute_time) when the buffer was taken.
    void Add(CMSampleBufferRef buffer, uint64_t dequeue_ns);
    long Frames() const { return frames_; }
    std::string Json(double elapsed_seconds) const;
    // One line for a live watcher: frames so far, fps and frame-stamp latency (above the best
    // frame of the whole run, and with clock stamps the true one) since MARK, which moves on to
    // NOW_NS.
    std::string ProgressJson(ProgressMark& mark, uint64_t now_ns) const;

private:
    void AddTiming(CMSampleBufferRef buffer);
    void AddStamp(CMSampleBufferRef buffer, uint64_t dequeue_ns);
    void AddStampLatencies(JsonObject& out, size_t from) const;

    const bool clock_stamps_;
    long frames_ = 0;
    std::map<std::string, long> sizes_;
    std::optional<uint64_t> first_sequence_, last_sequence_;
    long sequence_gaps_ = 0;
    UInt32 flags_seen_ = 0;
    long buffers_with_flags_ = 0;
    long with_host_time_ = 0;
    std::optional<CMTime> expected_pts_;
    long pts_continuous_ = 0, pts_breaks_ = 0;
    std::vector<double> latency_ms_;
    long stamped_ = 0;
    std::optional<uint32_t> first_stamp_, last_stamp_;
    long stamp_gaps_ = 0;
    // Dequeue time minus the stamp's nominal time; with clock stamps, minus the send time.
    std::vector<double> stamp_offsets_ms_;
};

}  // namespace camclient
