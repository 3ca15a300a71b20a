// This process's side of the segment's process-shared mutex (it guards the audio FIFO). Other
// processes can stop while they hold it, die holding it, or scribble over it; none of that may
// stall or crash us. So every wait is bounded, a dead holder is recovered from, and the mutex
// words are checked against what our own initialisation writes before pthread sees them: a
// pthread call on garbage can assert inside the C library or wait forever.
//
// Take it only through SegmentLock (SegmentLock.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace CamSharedMem {

class SegmentMutex {
public:
    // Told once per binding (first time only): the mutex is in a state our initialisation
    // cannot produce, or a wait ran out while another process held it.
    enum class Event { Broken, TimedOut };
    using Reporter = std::function<void(Event)>;

    SegmentMutex() = default;
    SegmentMutex(const SegmentMutex&) = delete;
    SegmentMutex& operator=(const SegmentMutex&) = delete;

    // Sets up a new segment's mutex: robust (a dead holder is recovered from) and shared
    // between processes. False when the C library refuses.
    static bool Initialise(pthread_mutex_t& mutex);

    // Uses the mutex of a mapped segment until Unbind; without a binding no lock is ever held.
    void Bind(pthread_mutex_t* mutex, Reporter reporter);
    void Unbind();

    // For the segment's owner, after a hold failed: a mutex nobody can ever hold again (its words
    // are not ones our initialisation writes, or its lock names a thread that does not exist) is
    // set up again, so that the next hold of any attacher succeeds. True when it was.
    bool Reclaim();

    // Waits that ran out, lock attempts refused because the mutex was broken.
    uint64_t TimedOutCount() const { return mTimedOut.load(std::memory_order_relaxed); }
    uint64_t BrokenCount() const { return mBroken.load(std::memory_order_relaxed); }

private:
    friend class SegmentLock;

    struct Held {
        int kind = 0;
        void* prev = nullptr;
        void* next = nullptr;
    };

    bool Acquire(std::chrono::nanoseconds wait, Held& held);
    void Release(const Held& held);
    bool Sane() const;
    void NoteBroken();
    void NoteTimedOut();

    pthread_mutex_t* mMutex = nullptr;
    Reporter mReporter;
    std::atomic<uint64_t> mTimedOut{0};
    std::atomic<uint64_t> mBroken{0};
    std::atomic<bool> mReportedBroken{false};
    std::atomic<bool> mReportedTimedOut{false};
    // Set by a wait that ran out, cleared by the next lock taken: while a holder is stuck,
    // later attempts only try, so a stopped holder costs one bounded wait, not one per call.
    std::atomic<bool> mStalled{false};
};

}  // namespace CamSharedMem
