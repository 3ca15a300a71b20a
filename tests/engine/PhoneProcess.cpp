/*
 * Starts the tovra-phone program from the directory in TOVRA_BIN, or the current directory, with
 * its standard output written to a file in a fresh temporary directory. Wait polls waitpid until
 * the child exits or time runs out. The destructor asks the child to stop with SIGTERM and then
 * SIGKILL. Output rereads the whole file, and SummaryNumber parses one field from it.
 */
#include "PhoneProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestEnv.h"

extern char** environ;

namespace enginetest {

PhoneProcess::PhoneProcess(const std::vector<std::string>& args) {
    const char* bin = getenv("TOVRA_BIN");
    const std::string program = std::string(bin ? bin : ".") + "/tovra-phone";
    outPath_ = MakeTempDir("tovra-phone-out") + "/stdout";
    std::vector<std::string> argvStore{program};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The argv pointers point into argvStore, which outlives the posix_spawn call below.
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1 is redirected and truncated; standard error is inherited from the test.
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // On failure pid_ stays -1, so Started is false and Wait returns nullopt at once.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

PhoneProcess::~PhoneProcess() {
    // Only ever signals our own child, by its id, while it has not been reaped.
    for (int sig : {SIGTERM, SIGKILL}) {
        // Wait(0) reaps a child that has already exited. Otherwise each signal gets up to 5
        // seconds before the next, stronger one.
        if (pid_ <= 0 || Wait(0)) return;
        kill(pid_, sig);
        if (Wait(5)) return;
    }
}

std::optional<int> PhoneProcess::Wait(double seconds) {
    if (pid_ <= 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Clearing pid_ after reaping means the destructor never signals an id that may since
            // have been reused.
            pid_ = -1;
            // A signal death maps to 128 plus the signal number, as shells report it; SIGKILL (9)
            // gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string PhoneProcess::Output() const {
    std::ifstream in(outPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<double> PhoneProcess::SummaryNumber(const std::string& key) const {
    const std::string text = Output();
    const std::string needle = "\"" + key + "\":";
    // rfind takes the last occurrence, so the summary printed at exit wins over earlier lines. For
    // key "fps" the needle is "fps": with its quotes, and text such as {"fps":29.5} yields 29.5.
    const size_t at = text.rfind(needle);
    if (at == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const char* start = text.c_str() + at + needle.size();
    const double value = std::strtod(start, &end);
    // strtod consumed nothing, so no number follows the key.
    if (end == start) return std::nullopt;
    return value;
}

}  // namespace enginetest
