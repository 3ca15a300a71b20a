// Which plug-in code a camera-using program may load.
#pragma once

#include <string>

namespace tovra::cmio {

// The path of EXECUTABLE, to be loaded for the bundle at BUNDLE_PATH. Throws std::runtime_error
// saying why when the code is not a regular file.
std::string TrustedCodePath(const std::string& bundle_path, const std::string& executable);

}  // namespace tovra::cmio
