// Counters of one simulator run, shared by all its threads, and the one-line JSON summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace phonesim {

// Counters are public atomics that any thread increments directly. The vectors and the button
// snapshot change only through the locking methods below.
class Stats {
public:
    std::atomic<uint64_t> framesSent{0};
    std::atomic<uint64_t> videoBytes{0};
    std::atomic<uint64_t> keyFrames{0};
    std::atomic<uint64_t> audioPackets{0};
    std::atomic<uint64_t> acks{0};
    std::atomic<uint64_t> acksMatched{0};
    std::atomic<uint64_t> buttonsReceived{0};
    std::atomic<uint64_t> buttonReports{0};
    std::atomic<uint64_t> hmdQueries{0};
    std::atomic<uint64_t> hmdStarts{0};
    std::atomic<uint64_t> messagesIgnored{0};
    std::atomic<uint64_t> announcements{0};
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> encoderErrors{0};

    void AddRoundTrip(double ms);
    void AddEncodeTime(double ms);
    void AddSizeRequest(int width, int height);
    void SetButtons(std::vector<std::pair<int32_t, int32_t>> states, bool frontCamera);

    std::string SummaryJson() const;

private:
    // It is mutable so that the const SummaryJson can lock it.
    mutable std::mutex mutex_;
    // It grows by one per matched ack for the whole run and is never trimmed.
    std::vector<double> roundTrips_;
    std::vector<double> encodeTimes_;
    std::vector<std::string> sizes_;
    // Pairs of button number and state, replaced as a whole by each SetButtons call.
    std::vector<std::pair<int32_t, int32_t>> buttons_;
    bool frontCamera_ = false;
};

}  // namespace phonesim
