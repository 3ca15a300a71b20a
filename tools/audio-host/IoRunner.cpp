#include "IoRunner.h"

#include <mach/mach_time.h>
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <ctime>

namespace {

constexpr UInt32 kDevice = 3;
constexpr UInt32 kInputStream = 4;
constexpr UInt32 kClient = 1;

struct Timebase {
    double nsPerTick = 1.0;
    Timebase() {
        mach_timebase_info_data_t info{};
        if (mach_timebase_info(&info) == KERN_SUCCESS && info.denom != 0)
            nsPerTick = double(info.numer) / double(info.denom);
    }
};

// Mach time runs on the monotonic clock here.
void SleepUntilHostTime(uint64_t hostTime) {
    static const Timebase base;
    const auto ns = uint64_t(double(hostTime) * base.nsPerTick);
    timespec at{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// The audio server's IO threads run at a real-time priority; ours does too when the system lets
// it (otherwise a busy machine delays cycles and they catch up in bursts).
void TryRealTimePriority() {
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

// The host time at which the frames up to sampleTime have been captured, from the latest zero
// time stamp.
uint64_t IoRunner::CycleEndHostTime(uint64_t sampleTime) {
    Float64 zeroSample = 0;
    UInt64 zeroHost = 0, seed = 0;
    (*driver_).GetZeroTimeStamp(driver_.Ref(), kDevice, kClient, &zeroSample, &zeroHost, &seed);
    return zeroHost + uint64_t((double(sampleTime) - zeroSample) * ticksPerFrame_);
}

// After a stall the audio server does not race through the cycles it missed: it goes on with the
// current one, and what the missed cycles would have read stays in the FIFO as delay.
uint64_t IoRunner::SkipIfLate(uint64_t cycle) {
    constexpr double kLateCycles = 2;
    const double cycleTicks = kFrames * ticksPerFrame_;
    const uint64_t end = CycleEndHostTime((cycle + 1) * kFrames);
    const uint64_t now = mach_absolute_time();
    if (double(now) <= double(end) + kLateCycles * cycleTicks) return cycle;
    const auto behind = uint64_t(double(now - end) / cycleTicks);
    skipped_ += behind;
    return cycle + behind;
}

bool IoRunner::Cycle(uint64_t cycle, const Sink& sink) {
    SleepUntilHostTime(CycleEndHostTime((cycle + 1) * kFrames));
    if (beforeRead_) beforeRead_(cycle);
    const OSStatus s = driver_.ReadInput({kDevice, kInputStream, kClient}, cycle,
                                         double(cycle * kFrames), kFrames, buffer_.data());
    if (s != 0) {
        fprintf(stderr, "tovra-audio-host: read failed: %d\n", int(s));
        return false;
    }
    return sink(buffer_.data(), kFrames);
}

bool IoRunner::Run(uint64_t frames, const volatile sig_atomic_t& stop, const Sink& sink) {
    Float64 rate = 0;
    if (driver_.Get(kDevice, kAudioDevicePropertyNominalSampleRate, &rate, sizeof rate) != 0 ||
        rate <= 0) {
        fprintf(stderr, "tovra-audio-host: the device has no sample rate\n");
        return false;
    }
    static const Timebase base;
    ticksPerFrame_ = 1e9 / rate / base.nsPerTick;
    TryRealTimePriority();
    if (const OSStatus s = (*driver_).StartIO(driver_.Ref(), kDevice, kClient)) {
        fprintf(stderr, "tovra-audio-host: StartIO failed: %d\n", int(s));
        return false;
    }
    bool ok = true;
    uint64_t delivered = 0;
    for (uint64_t cycle = 0; ok && !stop && (frames == 0 || delivered < frames); ++cycle) {
        cycle = SkipIfLate(cycle);
        const uint32_t want =
            frames == 0 ? kFrames : uint32_t(std::min<uint64_t>(kFrames, frames - delivered));
        ok = Cycle(cycle, [&](const float* samples, uint32_t) { return sink(samples, want); });
        delivered += want;
    }
    (*driver_).StopIO(driver_.Ref(), kDevice, kClient);
    return ok;
}
