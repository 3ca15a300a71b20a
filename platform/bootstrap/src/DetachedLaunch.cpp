/*
 * Opens the optional log file and hands it to SpawnDetached, with the program as the only
 * argument.
 */
#include "DetachedLaunch.h"

#include <fcntl.h>

#include <cstdlib>

#include "launch/SpawnDetached.h"
#include "posix/UniqueFd.h"

namespace tovra::bootstrap {

int LaunchDetached(const std::string& program) {
    const char* log = std::getenv("TOVRA_SERVICE_LOG");
    // Opened for appending, created with mode 0600 and closed on exec; an unset or empty variable
    // passes -1 instead.
    posix::UniqueFd logFd(log && *log ? open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)
                                      : -1);
    return launch::SpawnDetached({program}, logFd ? logFd.get() : -1, "/");
}

}  // namespace tovra::bootstrap
