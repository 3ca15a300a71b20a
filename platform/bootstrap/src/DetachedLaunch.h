// Starts a program as a detached daemon: its own session, not a child of the caller, standard
// input and output on /dev/null, standard error on /dev/null or the file named by
// TOVRA_SERVICE_LOG. The program runs without arguments, and without a shell.
#pragma once

#include <string>

namespace tovra::bootstrap {

// 0 once the program has been executed, otherwise the errno of the failed step.
int LaunchDetached(const std::string& program);

}  // namespace tovra::bootstrap
