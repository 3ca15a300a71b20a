/*
 * Starts a program fully detached by double forking: the first child starts a new session, forks
 * the program and exits at once, so the caller waits only for that short-lived child. A
 * close-on-exec pipe carries an errno back: the grandchild writes execv's errno, the child writes
 * fork's. A successful exec closes the write end without writing, so a short read means success.
 * argv is built before fork so the children need not allocate.
 */
#include "launch/SpawnDetached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "posix/UniqueFd.h"

namespace tovra::launch {

namespace {

// The grandchild: only async-signal-safe calls until exec; the exec's errno goes to `report`.
[[noreturn]] void Exec(char* const argv[], int devNull, int errFd, const char* workDir,
                       int report) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Handlers inherited from the caller would otherwise stay installed across the failure path;
    // calls for signals that cannot be changed simply fail.
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    // Marking rather than closing keeps the report pipe open in case execv fails and must write to
    // it.
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    if (workDir && chdir(workDir) != 0) {
        // stays where it was
    }
    execv(argv[0], argv);
    const int e = errno;
    (void)!write(report, &e, sizeof(e));
    _exit(127);
}

}  // namespace

int SpawnDetached(const std::vector<std::string>& args, int stderrFd, const char* workDir) {
    if (args.empty()) return EINVAL;
    // Everything the children need is built before the fork.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int report[2];
    // Close-on-exec makes the pipe's write end vanish exactly when execv succeeds.
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    posix::UniqueFd reportIn(report[0]), reportOut(report[1]);
    posix::UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return errno;
    // A negative stderrFd sends the program's stderr to /dev/null as well.
    const int errFd = stderrFd >= 0 ? stderrFd : devNull.get();
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const pid_t program = fork();
        if (program == 0) Exec(argv.data(), devNull.get(), errFd, workDir, reportOut.get());
        const int e = program < 0 ? errno : 0;
        if (e) (void)!write(reportOut.get(), &e, sizeof(e));
        _exit(0);
    }
    int result = child < 0 ? errno : 0;
    // The parent must drop its own write end, or the read below could never see end-of-file.
    reportOut.reset();
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int e = 0;
        // This blocks until the grandchild has exec'd or exited, since it holds the write end
        // until then.
        if (read(reportIn.get(), &e, sizeof(e)) == static_cast<ssize_t>(sizeof(e))) result = e;
    }
    return result;
}

}  // namespace tovra::launch
