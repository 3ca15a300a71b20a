#include "SegmentMutex.h"

#include <linux/futex.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace CamSharedMem {

namespace {

// The C library's words inside the mutex. Their layout is the C library's; only the kind word and
// the robust-list links are checked, and only with glibc, whose lock path asserts on a kind it
// did not write.
#if defined(__GLIBC__) && defined(__PTHREAD_MUTEX_HAVE_PREV) && __PTHREAD_MUTEX_HAVE_PREV
constexpr bool kCheckWords = true;
int& KindWord(pthread_mutex_t& m) {
    return m.__data.__kind;
}
__pthread_list_t& Links(pthread_mutex_t& m) {
    return m.__data.__list;
}
int& LockWord(pthread_mutex_t& m) {
    return m.__data.__lock;
}
#else
constexpr bool kCheckWords = false;
#endif

bool InitialiseWith(pthread_mutex_t& mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// The kind word our own initialisation writes, from a private mutex set up the same way.
int ExpectedKind() {
    if constexpr (kCheckWords) {
        static const int kind = [] {
            pthread_mutex_t probe;
            if (!InitialiseWith(probe)) return -1;
            int k = KindWord(probe);
            pthread_mutex_destroy(&probe);
            return k;
        }();
        return kind;
    }
    return 0;
}

// Whether this thread holds a segment mutex. A second hold is refused: the checks before the
// unlock assume the held mutex is the only robust one this thread has linked (another would
// change its links legitimately), and a thread waiting on a second segment while holding one
// could stall both.
thread_local bool tHolding = false;

// The wait is measured on the monotonic clock, so that a wall-clock step cannot stretch it. The
// thread-sanitizer build uses the wall clock instead: its runtime sees timedlock, not clocklock.
#if defined(__SANITIZE_THREAD__)
constexpr clockid_t kWaitClock = CLOCK_REALTIME;
int LockBefore(pthread_mutex_t* m, const timespec& deadline) {
    return pthread_mutex_timedlock(m, &deadline);
}
#else
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;
int LockBefore(pthread_mutex_t* m, const timespec& deadline) {
    return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
}
#endif

// Whether a thread (of any process we can see) has this id. Every attacher shares the owner's
// process-id space, so a holder that lives has an id found here.
bool ThreadExists(int tid) {
    return ::kill(tid, 0) == 0 || errno == EPERM;
}

timespec Deadline(std::chrono::nanoseconds wait) {
    timespec now{};
    clock_gettime(kWaitClock, &now);
    const long long ns = now.tv_nsec + static_cast<long long>(wait.count() % 1000000000);
    now.tv_sec += static_cast<time_t>(wait.count() / 1000000000 + ns / 1000000000);
    now.tv_nsec = static_cast<long>(ns % 1000000000);
    return now;
}

}  // namespace

bool SegmentMutex::Initialise(pthread_mutex_t& mutex) {
    return InitialiseWith(mutex);
}

void SegmentMutex::Bind(pthread_mutex_t* mutex, Reporter reporter) {
    mMutex = mutex;
    mReporter = std::move(reporter);
    mReportedBroken = false;
    mReportedTimedOut = false;
    mStalled = false;
}

void SegmentMutex::Unbind() {
    mMutex = nullptr;
    mReporter = nullptr;
}

bool SegmentMutex::Sane() const {
    if constexpr (kCheckWords)
        return __atomic_load_n(&KindWord(*mMutex), __ATOMIC_RELAXED) == ExpectedKind();
    return true;
}

bool SegmentMutex::Acquire(std::chrono::nanoseconds wait, Held& held) {
    if (!mMutex || tHolding) return false;
    if (!Sane()) {
        NoteBroken();
        return false;
    }
    int rc;
    if (mStalled.load(std::memory_order_relaxed) || wait.count() <= 0) {
        rc = pthread_mutex_trylock(mMutex);
    } else {
        rc = LockBefore(mMutex, Deadline(wait));
    }
    if (rc == EOWNERDEAD) {
        // Its holder died: what it left in the FIFO is whole enough for audio. Held either way.
        pthread_mutex_consistent(mMutex);
        rc = 0;
    }
    if (rc == ETIMEDOUT || rc == EBUSY) {
        NoteTimedOut();
        return false;
    }
    if (rc != 0) {  // EINVAL, ENOTRECOVERABLE, EDEADLK ...: not a state we ever leave it in
        NoteBroken();
        return false;
    }
    mStalled.store(false, std::memory_order_relaxed);
    tHolding = true;
    if constexpr (kCheckWords) {
        held.kind = KindWord(*mMutex);
        held.prev = Links(*mMutex).__prev;
        held.next = Links(*mMutex).__next;
    }
    return true;
}

// The C library unlinks the mutex from this thread's robust list through the links stored in
// the mutex itself, and refuses to unlock (keeping it linked) when the lock word names another
// owner. Words another process changed while we held it are put back first, so that neither
// writes through foreign pointers nor leaves this thread linked to shared memory.
void SegmentMutex::Release(const Held& held) {
    if constexpr (kCheckWords) {
        pthread_mutex_t& m = *mMutex;
        bool changed = KindWord(m) != held.kind || Links(m).__prev != held.prev ||
                       Links(m).__next != held.next;
        const int tid = static_cast<int>(gettid());
        const int word = __atomic_load_n(&LockWord(m), __ATOMIC_RELAXED);
        if ((word & FUTEX_TID_MASK) != tid) {
            // Waiters bit set, so that the unlock wakes whoever waits.
            __atomic_store_n(&LockWord(m), tid | static_cast<int>(FUTEX_WAITERS), __ATOMIC_RELAXED);
            changed = true;
        }
        if (changed) {
            KindWord(m) = held.kind;
            Links(m).__prev = static_cast<__pthread_list_t*>(held.prev);
            Links(m).__next = static_cast<__pthread_list_t*>(held.next);
            NoteBroken();
        }
    }
    if (pthread_mutex_unlock(mMutex) != 0) NoteBroken();
    tHolding = false;
}

bool SegmentMutex::Reclaim() {
    if constexpr (kCheckWords) {
        if (!mMutex || tHolding) return false;
        pthread_mutex_t& m = *mMutex;
        int word = __atomic_load_n(&LockWord(m), __ATOMIC_ACQUIRE);
        const int holder = word & static_cast<int>(FUTEX_TID_MASK);
        if (holder != 0 && ThreadExists(holder)) return false;  // it may still let go
        if (!Sane()) return Initialise(m);  // nobody takes it as it is: no hold to disturb
        // Only the lock word is wrong. Cleared unless it changed meanwhile, so that a hold
        // taken in between is never undone.
        return holder != 0 && __atomic_compare_exchange_n(&LockWord(m), &word, 0, false,
                                                          __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
    return false;
}

void SegmentMutex::NoteBroken() {
    mBroken.fetch_add(1, std::memory_order_relaxed);
    if (!mReportedBroken.exchange(true) && mReporter) mReporter(Event::Broken);
}

void SegmentMutex::NoteTimedOut() {
    mTimedOut.fetch_add(1, std::memory_order_relaxed);
    mStalled.store(true, std::memory_order_relaxed);
    if (!mReportedTimedOut.exchange(true) && mReporter) mReporter(Event::TimedOut);
}

}  // namespace CamSharedMem
