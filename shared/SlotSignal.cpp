/*
 * Sleeps and wakes on 32-bit state words through the Linux futex calls, so the writer's publish
 * can wake a reader waiting on two slot words and, optionally, on a stop word of its own process.
 * WakeSlotWaiters uses the shared futex form because the slot words lie in memory mapped by
 * several processes, while WakeStopWaiter and the stop entry of WaitForSlotChange use the private
 * form.
 */
#include "SlotSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace CamSharedMem {

// The stop word is handed to the kernel as a plain int32_t, which holds only if the atomic has
// that size and needs no lock.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
              std::atomic<int32_t>::is_always_lock_free);

void WakeSlotWaiters(int32_t& state) {
    syscall(SYS_futex, &state, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

void WakeStopWaiter(std::atomic<int32_t>& stop) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(&stop), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
}

namespace {

futex_waitv Waiter(const void* word, int32_t seen, uint32_t flags) {
    futex_waitv w{};
    w.uaddr = reinterpret_cast<uintptr_t>(word);
    w.val = static_cast<uint32_t>(seen);
    w.flags = flags;
    return w;
}

}  // namespace

SlotWake WaitForSlotChange(const int32_t& first, int32_t firstSeen, const int32_t& second,
                           int32_t secondSeen, std::chrono::nanoseconds timeout,
                           const std::atomic<int32_t>* stop) {
    // A zero or negative timeout returns at once without entering the kernel.
    if (timeout.count() <= 0) return SlotWake::kTimedOut;
    futex_waitv waiters[3] = {Waiter(&first, firstSeen, FUTEX_32),
                              Waiter(&second, secondSeen, FUTEX_32)};
    if (stop) waiters[2] = Waiter(stop, 0, FUTEX_32 | FUTEX_PRIVATE_FLAG);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The timeout becomes an absolute monotonic deadline; for example tv_nsec 900000000 plus
    // 250000000 ns gives 1150000000, so one second is carried and tv_nsec becomes 150000000.
    const auto ns = deadline.tv_nsec + timeout.count();
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    const long woken =
        syscall(SYS_futex_waitv, waiters, stop ? 3 : 2, 0, &deadline, CLOCK_MONOTONIC);
    // futex_waitv answers the index of the woken entry: 0 or 1 are the slot words, 2 is the stop
    // word and counts as kOther.
    if (woken == 0 || woken == 1) return SlotWake::kWoken;
    if (woken >= 0) return SlotWake::kOther;
    if (errno == ETIMEDOUT) return SlotWake::kTimedOut;
    if (errno == ENOSYS)
        usleep(static_cast<useconds_t>(std::min<int64_t>(1000, timeout.count() / 1000)));
    return SlotWake::kOther;
}

}  // namespace CamSharedMem
