// Bounded waits on one descriptor; poll() has no FD_SETSIZE limit.
#pragma once

enum class FdWait { Ready, Timeout, Error };

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT) or `timeoutMs` passes. Interrupted
// waits are resumed with the time that is left. A hang-up or socket error counts as Ready so that
// the following recv/send/getsockopt sees it.
FdWait WaitFd(int fd, short events, int timeoutMs);
