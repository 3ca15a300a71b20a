/*
 * Resolves the product's fixed paths through the system-path helpers and checks whether the
 * application is present.
 */
#include "Installation.h"

#include <sysroot/SystemPath.h>

namespace CMIO::DP::Sample {

std::string UnderRoot(const char* path) {
    return tovra::SystemPath(path);
}

bool ApplicationInstalled() {
    return tovra::SystemPathPresent(kApplicationPath);
}

}  // namespace CMIO::DP::Sample
