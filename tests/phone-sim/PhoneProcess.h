// Runs tovra-phone as a child process and collects its JSON summary from stdout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace phonetest {

class PhoneProcess {
public:
    // Starts $TOVRA_BIN/tovra-phone with `args`.
    explicit PhoneProcess(const std::vector<std::string>& args);
    ~PhoneProcess();
    PhoneProcess(const PhoneProcess&) = delete;
    PhoneProcess& operator=(const PhoneProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    void Signal(int sig);

    // Waits up to `limit` for the process to end; its exit status and everything it printed.
    struct Result {
        int exitCode = -1;
        std::string output;
    };
    std::optional<Result> Wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The number after "key": in a one-line JSON object; nullopt when absent.
std::optional<double> JsonNumber(const std::string& json, const std::string& key);

}  // namespace phonetest
