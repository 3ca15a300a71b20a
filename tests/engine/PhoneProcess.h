// Runs the phone simulator (tovra-phone from TOVRA_BIN) as a child process and collects the JSON
// summary it prints on exit.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace enginetest {

class PhoneProcess {
public:
    explicit PhoneProcess(const std::vector<std::string>& args);
    ~PhoneProcess();  // stops the child if it is still running
    PhoneProcess(const PhoneProcess&) = delete;
    PhoneProcess& operator=(const PhoneProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // Waits for the child to exit; its exit status, or nullopt after the time limit.
    std::optional<int> Wait(double seconds);
    // Everything the child printed on standard output.
    std::string Output() const;
    // A number field of the one-line JSON summary; nullopt when missing.
    std::optional<double> SummaryNumber(const std::string& key) const;

private:
    pid_t pid_ = -1;
    std::string outPath_;
};

}  // namespace enginetest
