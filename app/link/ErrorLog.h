// The application's one-entry error log, kept in its settings until collected.
#pragma once

#include <cstddef>

// Makes the log the process's error sink; the application's main does this first.
void InstallErrorLog();

// Collects the pending error text (at most kErrorDescMax bytes, always terminated) and clears
// the log; answers false when there is none. `dst` may be null to only clear it.
inline constexpr size_t kErrorDescMax = 256;
bool GetErrorDesc(char* dst);
