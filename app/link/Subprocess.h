// Runs an outside program from an argument vector (no shell, so no argument can change what is
// run) and collects its standard output and standard error, merged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class StopEvent;

struct ProgramRun {
    bool started = false;  // false: the program could not be started (see `error`)
    int error = 0;         // errno of the failed start
    bool stopped = false;  // the caller asked to stop and the program was killed
    std::string output;    // at most kMaxProgramOutput bytes; the rest is read and dropped
};

inline constexpr size_t kMaxProgramOutput = 1 << 20;

// argv[0] is the path of the program, taken as it stands (no PATH search). Waits for the program
// to end. When `stop` is given and is signalled, the program is killed at once so the caller can
// stop promptly.
ProgramRun RunProgram(const std::vector<std::string>& argv, const StopEvent* stop = nullptr);
