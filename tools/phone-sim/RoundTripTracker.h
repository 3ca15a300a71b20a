// Remembers when each video frame left, keyed by its frame time, so that the acknowledgement
// echoing that time yields the round trip.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace phonesim {

class RoundTripTracker {
public:
    using Clock = std::chrono::steady_clock;

    void Sent(float frameTime, Clock::time_point when);
    // Milliseconds since the frame with this time was sent; nullopt for an unknown time. Each
    // frame matches once.
    std::optional<double> Acked(float frameTime, Clock::time_point when);

private:
    // Frames older than this many sends are forgotten, which bounds memory when acks never come.
    static constexpr size_t kKeep = 600;

    std::mutex mutex_;
    std::deque<std::pair<uint32_t, Clock::time_point>> sent_;  // frame time bits, send time
};

}  // namespace phonesim
