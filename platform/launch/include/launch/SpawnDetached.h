// Starts a program detached: in a session of its own and nobody's child here (two forks), with
// every signal at its default, standard input and output on /dev/null, standard error on
// `stderrFd` (or /dev/null), no other descriptor inherited, and never through a shell.
#pragma once

#include <string>
#include <vector>

namespace tovra::launch {

// argv[0] is the program's path. `workDir`, when given, becomes its working directory. Answers 0
// once the program has been executed, otherwise the errno of the failed step.
int SpawnDetached(const std::vector<std::string>& argv, int stderrFd = -1,
                  const char* workDir = nullptr);

}  // namespace tovra::launch
