/*
 * Starts a program with fork and execve, sending its stdout and stderr to a log file named by pid
 * and serial, stdin from /dev/null. Its status is collected by polling waitpid without blocking,
 * and the destructor kills a child still running, reaps it and deletes the log.
 */
#include "Child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace uitest {

namespace {
// The process environment is read first and `extra` second, so a key in `extra` wins; entries
// without '=' are dropped and the result comes out sorted by key.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string kv(*e);
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const std::string& kv : extra) {
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars)
        out.push_back(k + "=" + v);
    return out;
}

// The pointers point into `strings`, which must stay alive and unresized while they are used; the
// list ends with the null execve needs.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}
}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    static int serial = 0;
    outPath_ =
        "/tmp/tovra-ui-child-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log";
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Without the log file no process is started: pid_ stays -1 and Started() is false.
    if (out < 0) return;
    // All execve arguments are built before fork, so the child only calls dup2, open, execve and
    // _exit.
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = MergedEnv(env);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(vars);
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        execve(argp[0], argp.data(), envp.data());
        // Status 127 when execve fails.
        _exit(127);
    }
    close(out);
}

Child::~Child() {
    // Only a child that was started and not yet reaped is killed; the log file is removed in every
    // case.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    unlink(outPath_.c_str());
}

bool Child::Running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // A signal death reads as 128 plus the signal number, e.g. 137 for SIGKILL (9); the status
        // is cached, so later calls return false without waiting again.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

void Child::Signal(int sig) {
    if (Running()) kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

std::string Child::Output() const {
    std::ifstream in(outPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace uitest
