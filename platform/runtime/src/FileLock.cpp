/*
 * Opens or creates the file (mode 0600, links refused), then retries a nonblocking exclusive flock
 * every 5 ms until it is taken or the time is up.
 */
#include "runtime/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tovra::runtime {

FileLock::FileLock(const std::string& path, int timeoutMs)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!fd_) return;
    constexpr int kStepMs = 5;
    for (int waited = 0;; waited += kStepMs) {
        if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        contended_ = true;
        // With a timeout of 12 the lock is tried at 0, 5, 10 and 15 ms.
        if (waited >= timeoutMs) return;
        usleep(kStepMs * 1000);
    }
}

}  // namespace tovra::runtime
