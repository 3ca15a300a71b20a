#include "DetachedLaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tovra::bootstrap {

namespace {

// Runs in the grandchild: only async-signal-safe calls until exec.
[[noreturn]] void Exec(const char* program, int devNull, int errFd, int reportFd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    if (chdir("/") != 0) {
        // stays where it was
    }
    char* const argv[] = {const_cast<char*>(program), nullptr};
    execv(program, argv);
    int e = errno;
    (void)!write(reportFd, &e, sizeof(e));
    _exit(127);
}

}  // namespace

int LaunchDetached(const std::string& program) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const char* log = std::getenv("TOVRA_SERVICE_LOG");
    int errFd = log && *log ? open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (errFd < 0) errFd = devNull;
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const pid_t daemon = fork();
        if (daemon == 0) Exec(program.c_str(), devNull, errFd, report[1]);
        if (daemon < 0) {
            int e = errno;
            (void)!write(report[1], &e, sizeof(e));
        }
        _exit(0);
    }
    int result = child < 0 ? errno : 0;
    close(report[1]);
    if (child > 0) {
        int st = 0;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        int e = 0;
        if (read(report[0], &e, sizeof(e)) == static_cast<ssize_t>(sizeof(e))) result = e;
    }
    close(report[0]);
    if (errFd != devNull) close(errFd);
    close(devNull);
    return result;
}

}  // namespace tovra::bootstrap
