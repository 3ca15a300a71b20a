// Starts an application bundle as "open -j -a APP --args ARGS..." would: the bundle's program
// runs detached (its own session, not a child of the caller, standard streams on /dev/null)
// with ARGS as its arguments. The bundle path is an absolute path such as
// "/Applications/TovraWebcam.app", resolved under TOVRA_ROOT (default "/"); its program is
// Contents/MacOS/<bundle name without ".app">. Nothing passes through a shell.
#pragma once

#include <string>
#include <vector>

namespace tovra::launch {

// The program file of `bundlePath` under TOVRA_ROOT; empty when the path is not an absolute
// path to a ".app" bundle or contains a ".." component.
std::string ApplicationProgram(const std::string& bundlePath);

// 0 once the program has been executed; otherwise the errno of the failed step (ENOENT for a
// bundle path that does not name a program). Returns when the program has started (or failed),
// like the "open" tool.
int OpenApplication(const std::string& bundlePath, const std::vector<std::string>& args);

}  // namespace tovra::launch
