// Descriptor ownership inside the Mach layer.
#pragma once

#include <posix/UniqueFd.h>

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

}  // namespace tovra::mach
