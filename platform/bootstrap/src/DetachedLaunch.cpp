#include "DetachedLaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "posix/UniqueFd.h"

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
    posix::UniqueFd reportIn(report[0]), reportOut(report[1]);
    posix::UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    const char* log = std::getenv("TOVRA_SERVICE_LOG");
    posix::UniqueFd logFd(log && *log ? open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)
                                      : -1);
    const int errFd = logFd ? logFd.get() : devNull.get();
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const pid_t daemon = fork();
        if (daemon == 0) Exec(program.c_str(), devNull.get(), errFd, reportOut.get());
        if (daemon < 0) {
            int e = errno;
            (void)!write(reportOut.get(), &e, sizeof(e));
        }
        _exit(0);
    }
    int result = child < 0 ? errno : 0;
    reportOut.reset();
    if (child > 0) {
        int st = 0;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        int e = 0;
        if (read(reportIn.get(), &e, sizeof(e)) == static_cast<ssize_t>(sizeof(e))) result = e;
    }
    return result;
}

}  // namespace tovra::bootstrap
