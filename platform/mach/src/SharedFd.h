// Descriptor ownership inside the Mach layer.
#pragma once

#include <posix/UniqueFd.h>
#include <sys/stat.h>

#include <memory>
#include <utility>

namespace tovra::mach {

using posix::UniqueFd;

// A descriptor shared between the name table and a send in progress, so that releasing a name
// never closes a descriptor another thread is writing to.
using SharedFd = std::shared_ptr<const UniqueFd>;

inline SharedFd MakeShared(UniqueFd fd) {
    return std::make_shared<const UniqueFd>(std::move(fd));
}

// The inode behind FD (0 when it cannot be had): tells which socket or memfd a descriptor is.
inline ino_t InodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace tovra::mach
