// The product names fixed absolute paths ("/Applications/TovraWebcam.app", ...). They are
// resolved under the folder TOVRA_ROOT names, so a staged tree or a test stands in for "/".
#pragma once

#include <string>
#include <string_view>

namespace tovra {

// `absolutePath` under TOVRA_ROOT; unchanged when TOVRA_ROOT is unset, empty or "/".
std::string SystemPath(std::string_view absolutePath);

// Whether this process can read `absolutePath` (under TOVRA_ROOT). A caller that may not look
// (EPERM, as in a sandbox) is given the benefit of the doubt: not allowed is not absent.
bool SystemPathPresent(std::string_view absolutePath);

}  // namespace tovra
