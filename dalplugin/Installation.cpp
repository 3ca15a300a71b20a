#include "Installation.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace CMIO::DP::Sample {

std::string UnderRoot(const char* path) {
    const char* root = std::getenv("TOVRA_ROOT");
    std::string full = root ? root : "";
    while (!full.empty() && full.back() == '/')
        full.pop_back();
    return full + path;
}

bool ApplicationInstalled() {
    if (access(UnderRoot(kApplicationPath).c_str(), R_OK) == 0) return true;
    return errno == EPERM;
}

}  // namespace CMIO::DP::Sample
