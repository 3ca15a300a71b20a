// An exclusive flock on a file, held until the object goes (or its process ends: the kernel
// lets go of it then, so a lock never outlives a dead holder).
#pragma once

#include <string>

#include "posix/UniqueFd.h"

namespace tovra::runtime {

class FileLock {
public:
    // Waits at most TIMEOUT_MS (0: one try) for the lock; locked() tells whether it was taken
    // and contended() whether someone else held it first. The descriptor is not inherited by
    // programs this process starts.
    FileLock(const std::string& path, int timeoutMs);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool locked() const { return locked_; }
    bool contended() const { return contended_; }

private:
    posix::UniqueFd fd_;
    bool locked_ = false;
    bool contended_ = false;
};

}  // namespace tovra::runtime
