/*
 * Implements WaitFd with poll, keeping one absolute deadline so each retry after EINTR waits only
 * the time left, rounded up to whole milliseconds.
 */
#include "FdWait.h"

#include <poll.h>

#include <cerrno>

#include "common/ClockAndErrors.h"

FdWait WaitFd(int fd, short events, int timeoutMs, int stopFd) {
    const double deadline = GetTime() + timeoutMs / 1000.0;
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int left = -1;
        if (timeoutMs >= 0) {
            // 0.0004 s left becomes 1 ms, not 0.
            left = int((deadline - GetTime()) * 1000.0 + 0.999);
            if (left < 0) left = 0;
        }
        const int n = ::poll(p, stopFd >= 0 ? 2 : 1, left);
        if (n > 0 && stopFd >= 0 && p[1].revents != 0) return FdWait::Stopped;
        if (n > 0) return FdWait::Ready;
        if (n == 0) return FdWait::Timeout;
        if (errno != EINTR) return FdWait::Error;
    }
}
