/*
 * Raises the calling thread's scheduling as far as the user's limits allow: first real-time
 * round-robin at a priority capped by RLIMIT_RTPRIO, else a lower nice value for that thread
 * alone. Whichever attempt succeeds first, or the fallback, is logged once per process through one
 * shared flag.
 */
#include "ThreadPriority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "Diagnostics.h"

namespace CMIO::DPA::Sample::Server {

namespace {

// Low in the real-time range: above every ordinary thread, below audio and the kernel's own.
constexpr int kRealTimePriority = 10;
constexpr int kNice = -10;

// The exchange lets only the first caller log, even when threads race; later threads' outcomes are
// not logged.
std::atomic<bool> gLogged{false};

void LogOnce(const char* text, int value) {
    if (!gLogged.exchange(true)) Log(kLogEvent, "Frame path threads: %s %d", text, value);
}

bool TryRealTime() {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return false;
    sched_param param{};
    // Example: rlim_cur 5 gives 5; 200 or unlimited gives 10 (the clamp to 99 keeps the int cast
    // in range).
    param.sched_priority =
        std::min<int>(kRealTimePriority, static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 99)));
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) != 0) return false;
    LogOnce("round-robin priority", param.sched_priority);
    return true;
}

bool TryNice() {
    rlimit limit{};
    // RLIMIT_NICE n allows nice values down to 20 - n.
    if (getrlimit(RLIMIT_NICE, &limit) != 0) return false;
    // Example: rlim_cur 25 gives floor -5, so nice -5; 40 or more gives -20, then -10 wins.
    const int floor = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
    const int nice = std::max(kNice, floor);
    if (nice >= getpriority(PRIO_PROCESS, 0)) return false;
    // On Linux, PRIO_PROCESS with a thread id changes that thread only.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) != 0) return false;
    LogOnce("nice", nice);
    return true;
}

}  // namespace

void RaiseFramePathPriority() {
    if (TryRealTime() || TryNice()) return;
    LogOnce("normal priority (no real-time or nice allowance), nice", getpriority(PRIO_PROCESS, 0));
}

}  // namespace CMIO::DPA::Sample::Server
