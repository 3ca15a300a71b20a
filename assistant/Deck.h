// The simulated tape deck each stream carries: a mode, a timecode stepped by arriving frames
// and cueing toward a requested timecode. Its worker thread runs while a client has started the
// deck threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <mach/mach_types.h>

#include "PropertyShadows.h"
#include "protocol/dpa/MessageSet.h"

namespace CMIO::DPA::Sample::Server {

class Deck {
public:
    enum Mode : uint32_t { kStop = 0, kPlay = 1, kJogSlow = 2 };

    // Change times are kept under this scope and element.
    Deck(uint32_t scope, uint32_t element);
    ~Deck();
    Deck(const Deck&) = delete;
    Deck& operator=(const Deck&) = delete;

    // Sets the change times of 'deck', 'tcod' and 'cuec' to now (the camera stream's creation).
    void MarkCreated();

    void StartThreads(mach_port_t client);
    // Client 0 stops at once; otherwise when no deck client is left.
    void StopThreads(mach_port_t client);

    void Play();
    void Stop();
    void Jog(int32_t speed);
    void CueTo(double timecode, bool playOnCue);
    // The pump's tick: steps the timecode and the cueing.
    void FrameArrived();

    StreamDeck State() const;
    double Timecode() const;
    int32_t Cueing() const;
    void CollectChanges(const PropertyAddress& query, uint64_t since,
                        std::vector<PropertyAddress>& out) const;

    static uint32_t ModeForSpeed(int32_t speed);
    static int32_t CueSpeedForDistance(double distance);

private:
    void ThreadMain(uint64_t seen);
    void Step();
    void StepCueing();
    void SetMode(uint32_t mode);
    void Changed(uint32_t selector);
    void StopThread(std::unique_lock<std::mutex>& lock);

    const uint32_t mScope, mElement;
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    uint32_t mMode = kStop;
    double mTimecode = 0;
    bool mCueing = false;
    double mCueTarget = 0;
    bool mPlayOnCue = false;
    uint64_t mTicks = 0;
    std::set<mach_port_t> mClients;
    bool mRunning = false;
    std::thread mThread;
    PropertyShadows mShadows;
};

}  // namespace CMIO::DPA::Sample::Server
