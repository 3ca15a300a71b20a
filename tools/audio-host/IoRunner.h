// Runs the device's input as the audio server's IO thread does: starts IO, and every 512 frames
// on the device's zero-time-stamp time line (in real time) asks the driver for one read cycle.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/audio/host/LoadedDriver.h"

class IoRunner {
public:
    static constexpr uint32_t kFrames = 512;
    // Gets each cycle's interleaved stereo samples; false stops the run.
    using Sink = std::function<bool(const float* samples, uint32_t frames)>;

    explicit IoRunner(const LoadedDriver& driver) : driver_(driver) {}

    // Called right before each read, when the cycle's time has come (for measurements).
    void BeforeRead(std::function<void(uint64_t cycle)> probe) { beforeRead_ = std::move(probe); }

    // Starts IO, runs cycles until `frames` frames were delivered (0: no limit) or `stop` is set,
    // and stops IO. False (with a message on stderr) when the driver refuses.
    bool Run(uint64_t frames, const volatile sig_atomic_t& stop, const Sink& sink);

    // Cycles left out because the thread woke too late to run them in time.
    uint64_t Skipped() const { return skipped_; }

private:
    uint64_t SkipIfLate(uint64_t cycle);
    bool Cycle(uint64_t cycle, const Sink& sink);
    uint64_t CycleEndHostTime(uint64_t sampleTime);

    const LoadedDriver& driver_;
    std::vector<float> buffer_ = std::vector<float>(kFrames * 2);
    double ticksPerFrame_ = 0;
    std::function<void(uint64_t)> beforeRead_;
    uint64_t skipped_ = 0;
};
