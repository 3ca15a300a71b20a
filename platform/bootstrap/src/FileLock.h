// An exclusive flock on a file, held until the object goes.
#pragma once

#include <string>

namespace tovra::bootstrap {

class FileLock {
public:
    // Waits at most TIMEOUT_MS for the lock; locked() tells whether it was taken and
    // contended() whether someone else held it first.
    FileLock(const std::string& path, int timeoutMs);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool locked() const { return locked_; }
    bool contended() const { return contended_; }

private:
    int fd_ = -1;
    bool locked_ = false;
    bool contended_ = false;
};

}  // namespace tovra::bootstrap
