/*
 * Keeps send times in a bounded deque guarded by a mutex, and matches each acknowledgement by the
 * exact bit pattern of its float frame time rather than by float comparison.
 */
#include "RoundTripTracker.h"

#include <bit>

namespace phonesim {

void RoundTripTracker::Sent(float frameTime, Clock::time_point when) {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(std::bit_cast<uint32_t>(frameTime), when);
    if (sent_.size() > kKeep) sent_.pop_front();
}

std::optional<double> RoundTripTracker::Acked(float frameTime, Clock::time_point when) {
    const uint32_t key = std::bit_cast<uint32_t>(frameTime);
    std::lock_guard lock(mutex_);
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
        if (it->first != key) continue;
        const double ms = std::chrono::duration<double, std::milli>(when - it->second).count();
        // The search runs from the newest entry, so a repeated time matches its latest send.
        // next(it).base() is the forward iterator to that same element, and erasing it lets each
        // send match at most once.
        sent_.erase(std::next(it).base());
        return ms;
    }
    return std::nullopt;
}

}  // namespace phonesim
