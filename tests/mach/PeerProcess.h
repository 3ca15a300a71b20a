// A child process running a test peer program; killed and reaped when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace machtest {

class PeerProcess {
public:
    // Argument strings live in all, which stays in scope through execv in the child, and argv ends
    // with the null pointer that execv needs.
    PeerProcess(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(program.c_str(), argv.data());
            // A child whose execv failed leaves at once with 127, without returning into the
            // test's code or running its exit handlers.
            _exit(127);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    // Kill comes before Wait so that a peer still waiting for work cannot block the destructor.
    ~PeerProcess() {
        Kill();
        Wait();
    }

    pid_t pid() const { return pid_; }
    void Kill() {
        if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
    }
    // Exit status (or 128 + signal); -1 if not started.
    int Wait() {
        if (pid_ <= 0) return -1;
        if (!reaped_) {
            int st = 0;
            waitpid(pid_, &st, 0);
            // A peer killed by SIGKILL (9) reports 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            reaped_ = true;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace machtest
