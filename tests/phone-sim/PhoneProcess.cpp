/*
 * Runs tovra-phone as a forked child whose stdout is a pipe, and collects that output until end of
 * file before reaping the child. The destructor kills and reaps any child that Wait did not reap.
 * JsonNumber reads numbers out of the printed summary by plain text search.
 */
#include "PhoneProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace phonetest {

PhoneProcess::PhoneProcess(const std::vector<std::string>& args) {
    const char* bin = std::getenv("TOVRA_BIN");
    const std::string path = std::string(bin ? bin : ".") + "/tovra-phone";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    // In the child, stdout becomes the pipe's write end. O_CLOEXEC closes both original ends at
    // exec, and 127 is the exit code when execv fails.
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The parent drops its write end; otherwise read would never see end of file after the child
    // exits.
    close(fds[1]);
    out_ = fds[0];
}

PhoneProcess::~PhoneProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

void PhoneProcess::Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

std::optional<PhoneProcess::Result> PhoneProcess::Wait(std::chrono::milliseconds limit) {
    Result result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        // End of file or a read error ends collection; only then is the child reaped.
        if (n <= 0) break;
        result.output.append(chunk, size_t(n));
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    // A death by signal is reported as 128 plus the signal number, so SIGKILL gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::optional<double> JsonNumber(const std::string& json, const std::string& key) {
    const std::string pattern = "\"" + key + "\":";
    const size_t at = json.find(pattern);
    if (at == std::string::npos) return std::nullopt;
    const char* start = json.c_str() + at + pattern.size();
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    // The key was found but no number follows it.
    if (end == start) return std::nullopt;
    return v;
}

}  // namespace phonetest
