// Bounded waits on one descriptor; poll() has no FD_SETSIZE limit.
#pragma once

enum class FdWait { Ready, Timeout, Error, Stopped };

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT), `timeoutMs` passes (negative: no
// bound) or `stopFd` (if not -1) becomes readable, which wins over a ready `fd`. Interrupted
// waits are resumed with the time that is left. A hang-up or socket error counts as Ready so that
// the following recv/send/getsockopt sees it.
FdWait WaitFd(int fd, short events, int timeoutMs, int stopFd = -1);
