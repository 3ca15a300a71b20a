// Sole owner of one file descriptor.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

namespace tovra::mach {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A descriptor shared between the name table and a send in progress, so that releasing a name
// never closes a descriptor another thread is writing to.
using SharedFd = std::shared_ptr<const UniqueFd>;

inline SharedFd MakeShared(UniqueFd fd) {
    return std::make_shared<const UniqueFd>(std::move(fd));
}

}  // namespace tovra::mach
