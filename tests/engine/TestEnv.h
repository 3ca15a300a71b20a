// Per-process test environment: a private settings folder (so error reports land in a
// throw-away error log) and helpers to read those reports.
#pragma once

#include <string>

namespace enginetest {

// The pending error text ("q:sd:86") and clears it; empty when none.
std::string TakeError();

// A fresh directory under the test's temporary folder.
std::string MakeTempDir(const char* prefix);

}  // namespace enginetest
