#include "SlotSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace CamSharedMem {

void WakeSlotWaiters(int32_t& state) {
    syscall(SYS_futex, &state, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

void WaitForSlotChange(const int32_t& first, int32_t firstSeen, const int32_t& second,
                       int32_t secondSeen, std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0) return;
    futex_waitv waiters[2] = {};
    waiters[0].uaddr = reinterpret_cast<uintptr_t>(&first);
    waiters[0].val = static_cast<uint32_t>(firstSeen);
    waiters[0].flags = FUTEX_32;
    waiters[1].uaddr = reinterpret_cast<uintptr_t>(&second);
    waiters[1].val = static_cast<uint32_t>(secondSeen);
    waiters[1].flags = FUTEX_32;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto ns = deadline.tv_nsec + timeout.count();
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    if (syscall(SYS_futex_waitv, waiters, 2, 0, &deadline, CLOCK_MONOTONIC) == 0) return;
    if (errno == ENOSYS)
        usleep(static_cast<useconds_t>(std::min<int64_t>(1000, timeout.count() / 1000)));
}

}  // namespace CamSharedMem
