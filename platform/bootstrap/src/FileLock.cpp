/*
 * Opens or creates the lock file without following links, then retries a non-blocking flock every
 * 5 ms until the timeout. The destructor closes the file, which drops the lock.
 */
#include "FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tovra::bootstrap {

FileLock::FileLock(const std::string& path, int timeoutMs) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    constexpr int kStepMs = 5;
    // With timeoutMs 20, tries run at 0, 5, 10, 15 and 20: five attempts.
    for (int waited = 0; waited <= timeoutMs; waited += kStepMs) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return;
        }
        // Any other error gives up at once, leaving locked() false.
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        contended_ = true;
        usleep(kStepMs * 1000);
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
}

}  // namespace tovra::bootstrap
