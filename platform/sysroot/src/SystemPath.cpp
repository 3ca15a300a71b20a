/*
 * Prefixes TOVRA_ROOT to a fixed path after trimming its trailing slashes, so "/" adds nothing and
 * "/stage/" gives "/stage/Applications/...". Absence is reported only for errors other than EPERM.
 */
#include "sysroot/SystemPath.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tovra {

std::string SystemPath(std::string_view absolutePath) {
    const char* root = std::getenv("TOVRA_ROOT");
    std::string full = root ? root : "";
    while (!full.empty() && full.back() == '/')
        full.pop_back();
    full.append(absolutePath);
    return full;
}

bool SystemPathPresent(std::string_view absolutePath) {
    if (access(SystemPath(absolutePath).c_str(), R_OK) == 0) return true;
    return errno == EPERM;
}

}  // namespace tovra
