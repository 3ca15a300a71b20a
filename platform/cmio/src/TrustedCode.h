// Which plug-in code a camera-using program may load: code that nobody but root or the program's
// own user could have put in place, inside the bundle that names it.
#pragma once

#include <string>

namespace tovra::cmio {

// The resolved path of EXECUTABLE, to be loaded for the bundle at BUNDLE_PATH. Throws
// std::runtime_error saying why when the code is not a regular file, leads out of its bundle,
// or it, a folder down to it from its bundle, or the folder holding the bundle belongs to
// another user or can be written to by others.
std::string TrustedCodePath(const std::string& bundle_path, const std::string& executable);

}  // namespace tovra::cmio
