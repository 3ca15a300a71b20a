// What this platform adds for the program that hosts CoreMediaIO plug-ins: where they are
// searched and the explicit end of their life (on macOS the system does both).
#pragma once

#include <string>

namespace tovra::cmio {

// $TOVRA_ROOT/Library/CoreMediaIO/Plug-Ins/DAL (TOVRA_ROOT defaults to /).
std::string PlugInFolder();
// Loads the plug-ins now; otherwise the first CoreMediaIO call does. Returns how many were
// loaded and initialised.
int LoadPlugIns();
// Stops every running stream, tears every plug-in down and releases it. Call before exit.
void TeardownPlugIns();

}  // namespace tovra::cmio
