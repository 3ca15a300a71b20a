// Serves one connection of the application: camera information and control states first, then
// video at the requested size and audio, each from its own thread, while the calling thread
// reads and answers the application's messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "CameraControls.h"
#include "Connection.h"
#include "Options.h"
#include "RoundTripTracker.h"
#include "SimClock.h"
#include "Stats.h"

namespace phonesim {

class H264Encoder;
class TestPattern;

class Session {
public:
    Session(UniqueFd socket, const Options& options, Stats& stats, CameraControls& controls,
            const SimClock& clock);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Returns when the application goes away, the close-after time passes or `stop` is set.
    void Run(const std::atomic<bool>& stop);

private:
    bool SendMessage(std::span<const uint8_t> message);
    void SendGreeting();
    void StartStreams();
    void StopStreams();

    void Handle(std::span<const uint8_t> message);
    void OnVideoSize(std::span<const uint8_t> message);
    void OnVideoAck(std::span<const uint8_t> message);
    void OnCamButton(std::span<const uint8_t> message);

    std::unique_ptr<H264Encoder> OpenEncoder(std::pair<int, int> size);
    void SendFrame(H264Encoder& encoder, TestPattern& pattern, uint32_t frameNumber);
    void VideoLoop(std::stop_token stop);
    void AudioLoop(std::stop_token stop);
    bool WaitUntil(std::stop_token& stop, std::chrono::steady_clock::time_point when);
    std::optional<std::pair<int, int>> WaitForSize(std::stop_token& stop, bool block);

    const Options& options_;
    Stats& stats_;
    CameraControls& controls_;
    const SimClock& clock_;
    Connection connection_;
    RoundTripTracker roundTrips_;

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::optional<std::pair<int, int>> pendingSize_;
    std::vector<uint8_t> unit_;  // encoded access unit; video thread only

    // Declared last: joined before the members they use go away.
    std::jthread video_;
    std::jthread audio_;
};

}  // namespace phonesim
