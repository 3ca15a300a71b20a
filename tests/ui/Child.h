// A program started by a test: its output goes to a file, and it is killed and reaped when the
// object goes, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace uitest {

class Child {
public:
    // Starts argv[0] with the process environment plus `env` ("K=V", overriding).
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    bool Running();
    void Signal(int sig);
    // Exit status (128 + signal number when killed), or nullopt when still running at the end.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Everything the program wrote to stdout and stderr so far.
    std::string Output() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outPath_;
};

}  // namespace uitest
