/*
 * Runs the simulated deck. Client calls (Play, Stop, Jog, CueTo) change the state under one mutex,
 * and FrameArrived bumps a tick counter. A single worker thread wakes on new ticks to step the
 * timecode and the cueing; the first deck client starts it and the last one to leave stops it.
 * Every mode, frame-number or cueing change stamps its selector with the current host time in the
 * shadows, which CollectChanges compares against a caller's "since" time.
 */
#include "Deck.h"

#include <cmath>

#include <mach/mach_time.h>

#include "Diagnostics.h"

namespace CMIO::DPA::Sample::Server {

Deck::Deck(uint32_t scope, uint32_t element) : mScope(scope), mElement(element) {}

// Holds the lock so that StopThread can release it while joining the worker.
Deck::~Deck() {
    std::unique_lock lock(mMutex);
    StopThread(lock);
}

void Deck::MarkCreated() {
    std::lock_guard lock(mMutex);
    for (uint32_t selector : {Selector::kDeck, Selector::kDeckFrameNumber, Selector::kDeckCueing})
        Changed(selector);
}

void Deck::StartThreads(mach_port_t client) {
    std::lock_guard lock(mMutex);
    // The client set is updated even when the thread already runs, so StopThreads can tell when
    // the last deck client has gone.
    mClients.insert(client);
    if (mRunning) return;
    mRunning = true;
    // Ticks from now on count, whenever the thread gets to run.
    mThread = std::thread([this, seen = mTicks] { ThreadMain(seen); });
}

void Deck::StopThreads(mach_port_t client) {
    std::unique_lock lock(mMutex);
    mClients.erase(client);
    if (client == 0 || mClients.empty()) StopThread(lock);
}

// Moves the thread out and releases the lock before joining, because ThreadMain needs mMutex to
// see mRunning turn false. Joining with the lock held would deadlock. The caller's lock is held
// again on return.
void Deck::StopThread(std::unique_lock<std::mutex>& lock) {
    if (!mRunning) return;
    mRunning = false;
    mWake.notify_all();
    std::thread t = std::move(mThread);
    lock.unlock();
    t.join();
    lock.lock();
}

void Deck::ThreadMain(uint64_t seen) {
    std::unique_lock lock(mMutex);
    while (mRunning) {
        // The predicate guards against spurious wakeups. Ticks that arrive before the thread wakes
        // coalesce: two FrameArrived calls in a row give one step, because seen jumps straight to
        // the latest mTicks.
        mWake.wait(lock, [&] { return !mRunning || mTicks != seen; });
        if (!mRunning) break;
        seen = mTicks;
        Step();
        StepCueing();
    }
}

void Deck::Changed(uint32_t selector) {
    mShadows.Changed({selector, mScope, mElement}, mach_absolute_time());
}

void Deck::SetMode(uint32_t mode) {
    // Re-setting the current mode records no change time.
    if (mMode == mode) return;
    mMode = mode;
    Changed(Selector::kDeck);
}

// Speed 0 gives 2 (kJogSlow), 1..2 give 3, 3 and up give 6, -1..-2 give 4 and -3 and below give 7;
// for example, Jog(-5) gives 7.
uint32_t Deck::ModeForSpeed(int32_t speed) {
    if (speed == 0) return 2;
    if (speed >= 3) return 6;
    if (speed >= 1) return 3;
    if (speed <= -3) return 7;
    return 4;
}

// Returns the speed of the first step whose bound exceeds the distance. Bounds are exclusive: 50
// gives 4, 7 gives 2, and 3600 or more gives 10.
int32_t Deck::CueSpeedForDistance(double d) {
    constexpr struct {
        double below;
        int32_t speed;
    } kSteps[] = {{7, 1}, {20, 2}, {60, 4}, {120, 6}, {300, 7}, {3600, 9}};
    for (const auto& s : kSteps)
        if (d < s.below) return s.speed;
    return 10;
}

void Deck::Step() {
    double step = 0;
    switch (mMode) {
        case 1:
        case 3:
            step = 1;
            break;
        case 4:
        case 5:
            step = -1;
            break;
        case 6:
            step = 10;
            break;
        case 7:
            step = -10;
            break;
        default:
            // Modes 0 (stop), 2 (jog slow) and any other unlisted mode neither move the timecode
            // nor post a frame-number change.
            return;
    }
    mTimecode += step;
    // The timecode is clamped at 0, which also stops the deck; it has no upper bound.
    if (mTimecode <= 0) {
        mTimecode = 0;
        SetMode(kStop);
    }
    Changed(Selector::kDeckFrameNumber);
}

void Deck::StepCueing() {
    if (!mCueing) return;
    const double distance = mCueTarget - mTimecode;
    // Cueing ends once within one unit of the target and leaves the deck playing or jogging slow.
    if (std::fabs(distance) < 1) {
        mCueing = false;
        Changed(Selector::kDeckCueing);
        SetMode(mPlayOnCue ? uint32_t(kPlay) : uint32_t(kJogSlow));
        return;
    }
    const int32_t speed = CueSpeedForDistance(std::fabs(distance));
    // With target 100 and timecode 40 the distance is 60, so the speed is 6 and the mode is 6 (+10
    // per tick). At timecode 110 the distance is -10, so the speed is -2 and the mode is 4 (-1 per
    // tick).
    SetMode(ModeForSpeed(distance > 0 ? speed : -speed));
}

void Deck::Play() {
    std::lock_guard lock(mMutex);
    SetMode(kPlay);
}

void Deck::Stop() {
    std::lock_guard lock(mMutex);
    SetMode(kStop);
}

void Deck::Jog(int32_t speed) {
    std::lock_guard lock(mMutex);
    SetMode(ModeForSpeed(speed));
}

void Deck::CueTo(double timecode, bool playOnCue) {
    std::lock_guard lock(mMutex);
    // A second cue while cueing is only logged; the first target stands.
    if (mCueing) {
        Log(kLogEvent, "Trying to Cue when in Cueing state");
        return;
    }
    mCueing = true;
    mCueTarget = timecode;
    mPlayOnCue = playOnCue;
    Changed(Selector::kDeckCueing);
}

void Deck::FrameArrived() {
    std::lock_guard lock(mMutex);
    ++mTicks;
    mWake.notify_all();
}

StreamDeck Deck::State() const {
    std::lock_guard lock(mMutex);
    // Only the mode is carried; the other two fields are always 0.
    return {0, mMode, 0};
}

double Deck::Timecode() const {
    std::lock_guard lock(mMutex);
    return mTimecode;
}

int32_t Deck::Cueing() const {
    std::lock_guard lock(mMutex);
    return mCueing ? 1 : 0;
}

void Deck::CollectChanges(const PropertyAddress& query, uint64_t since,
                          std::vector<PropertyAddress>& out) const {
    std::lock_guard lock(mMutex);
    mShadows.Collect(query, since, out);
}

}  // namespace CMIO::DPA::Sample::Server
