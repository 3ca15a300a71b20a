#include "FdWait.h"

#include <poll.h>

#include <cerrno>

#include "mylog.h"

FdWait WaitFd(int fd, short events, int timeoutMs) {
    const double deadline = GetTime() + timeoutMs / 1000.0;
    for (;;) {
        pollfd p{fd, events, 0};
        const int left = int((deadline - GetTime()) * 1000.0 + 0.999);
        const int n = ::poll(&p, 1, left > 0 ? left : 0);
        if (n > 0) return FdWait::Ready;
        if (n == 0) return FdWait::Timeout;
        if (errno != EINTR) return FdWait::Error;
    }
}
