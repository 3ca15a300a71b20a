#include "SegmentReplacement.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "SegmentName.h"
#include "SegmentPresence.h"

namespace CamSharedMem {

namespace {

constexpr useconds_t kPollUs = 1000;

bool SetWholeLock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

// Polls rather than blocks in F_OFD_SETLKW: that wait has no time limit, and interrupting it
// would take a signal, which a plug-in must not use in its host's process.
ReplacementLock::Wait ReplacementLock::LockBefore(int fd, Clock::time_point deadline) {
    for (;;) {
        if (SetWholeLock(fd, F_WRLCK)) return Wait::Held;
        if (errno != EAGAIN && errno != EACCES) return Wait::Unusable;
        if (Clock::now() >= deadline) return Wait::Busy;
        usleep(kPollUs);
    }
}

bool ReplacementLock::Take(const std::string& segment, Mode mode, Clock::time_point deadline) {
    Release();
    mName = segment + kReplacementSuffix;
    const int flags = O_RDWR | (mode == Mode::Create ? O_CREAT : 0);
    for (bool again = false;; again = true) {
        posix::UniqueFd fd(shm_open(mName.c_str(), flags, kSegmentMode));
        if (!fd) return true;  // none (IfPresent), or it cannot be had: nothing to wait for
        switch (LockBefore(fd.get(), deadline)) {
            case Wait::Busy:
                return false;
            case Wait::Unusable:
                return true;
            case Wait::Held:
                break;
        }
        if (NameStandsFor(mName, fd.get())) {
            mFd = std::move(fd);
            return true;
        }
        // Its holder removed the name as it let go: that replacement is over.
        SetWholeLock(fd.get(), F_UNLCK);
        if (mode == Mode::IfPresent) return true;
        if (again && Clock::now() >= deadline) return false;
    }
}

void ReplacementLock::Release() {
    if (!mFd) return;
    // Only the holder removes the name, so it cannot have come to stand for another object.
    if (NameStandsFor(mName, mFd.get())) shm_unlink(mName.c_str());
    SetWholeLock(mFd.get(), F_UNLCK);  // also for a forked child sharing the descriptor
    mFd.reset();
}

}  // namespace CamSharedMem
